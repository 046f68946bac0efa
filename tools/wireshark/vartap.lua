-- Wireshark dissector for the vartap protocol: requests (Get, Read, Write, Describe) and their
-- replies.
--
-- Install: copy this file into the personal Lua plugins folder (Help > About Wireshark > Folders,
-- "Personal Lua Plugins", for example ~/.local/lib/wireshark/plugins/), or load it for one run
-- with `tshark -X lua_script:vartap.lua` / `wireshark -X lua_script:vartap.lua`.
-- It decodes UDP port 10000, any other port chosen with "Decode As", and recognises vartap
-- datagrams on other ports by their shape and a checksum that verifies.

local vartap = Proto("vartap", "vartap variable access")

local f = {
    kind = ProtoField.string("vartap.kind", "Kind"),
    tag = ProtoField.string("vartap.tag", "Tag"),
    command = ProtoField.string("vartap.command", "Command field"),
    letter = ProtoField.string("vartap.command.letter", "Command letter"),
    suffix = ProtoField.string("vartap.command.suffix", "Rest of the command field"),
    index = ProtoField.string("vartap.index", "Index"),
    name = ProtoField.string("vartap.name", "Name"),
    value = ProtoField.string("vartap.value", "Value"),
    code = ProtoField.string("vartap.code", "Meta code"),
    type = ProtoField.string("vartap.type", "Type byte (0x80: read-only)"),
    width = ProtoField.string("vartap.width", "Width in bytes"),
    maxlength = ProtoField.string("vartap.maxlength", "Longest string"),
    rows = ProtoField.string("vartap.rows", "Rows"),
    fingerprint = ProtoField.string("vartap.fingerprint", "Fingerprint of the table"),
    reply = ProtoField.string("vartap.reply", "Reply letter"),
    error = ProtoField.string("vartap.error", "Error message"),
    plain = ProtoField.string("vartap.plain", "Plain reply"),
    checksum = ProtoField.string("vartap.checksum", "Checksum as sent"),
    computed = ProtoField.int32("vartap.checksum.computed", "Checksum computed"),
    status = ProtoField.string("vartap.checksum.status", "Checksum status"),
    malformed = ProtoField.string("vartap.malformed", "Malformed"),
    cut = ProtoField.string("vartap.cut", "Cut short by the capture"),
}
vartap.fields = { f.kind, f.tag, f.command, f.letter, f.suffix, f.index, f.name, f.value, f.code,
    f.type, f.width, f.maxlength, f.rows, f.fingerprint, f.reply, f.error, f.plain, f.checksum,
    f.computed, f.status, f.malformed, f.cut }

local bad_checksum = ProtoExpert.new("vartap.checksum.bad", "Checksum does not match",
    expert.group.CHECKSUM, expert.severity.WARN)
local malformed_packet = ProtoExpert.new("vartap.malformed.expert", "Malformed vartap packet",
    expert.group.MALFORMED, expert.severity.ERROR)
local cut_packet = ProtoExpert.new("vartap.cut.expert", "Cut short by the capture's snap length",
    expert.group.UNDECODED, expert.severity.NOTE)
vartap.experts = { bad_checksum, malformed_packet, cut_packet }

-- A request has at most 5 fields; the longest reply, a describe's row, 8.
local MAX_REQUEST, MAX_REPLY, MAX_FIELDS, MAX_REPLY_FIELDS = 43, 44, 5, 8
local REQUESTS = { G = "Get", R = "Read", W = "Write", D = "Describe" }
local REPLIES = { M = "Meta", V = "Value", A = "Ack", E = "Error", T = "Row", S = "Table" }
-- The fields between the command field and the checksum, by command letter. A request may carry
-- more (the device ignores them); a device's reply never does. A describe's index is optional:
-- without one it describes the table.
local ROLES = {
    G = { { "index", f.index } }, R = { { "name", f.name } },
    W = { { "name", f.name }, { "value", f.value } }, D = { { "index", f.index, true } },
    M = { { "name", f.name }, { "code", f.code } }, V = { { "value", f.value } }, A = {},
    E = { { "message", f.error } },
    T = { { "index", f.index }, { "type", f.type }, { "width", f.width },
          { "maxLength", f.maxlength }, { "code", f.code } },
    S = { { "rows", f.rows }, { "fingerprint", f.fingerprint } },
}

-- Device bytes made safe for the Info column and expert texts, by the rule of the vartap tool:
-- printable UTF-8 passes; a backslash, NUL and line feed become \\, \0 and \n; every other byte
-- (controls, DEL, the C1 controls U+0080..U+009F, bytes that are not UTF-8) becomes \xHH.
local function utf8_length(text, i)
    local b = text:byte(i)
    local length, low, high
    if b < 0x80 then return 1
    elseif b >= 0xC2 and b <= 0xDF then length, low, high = 2, 0x80, 0xBF
    elseif b == 0xE0 then length, low, high = 3, 0xA0, 0xBF
    elseif b == 0xED then length, low, high = 3, 0x80, 0x9F
    elseif b >= 0xE1 and b <= 0xEF then length, low, high = 3, 0x80, 0xBF
    elseif b == 0xF0 then length, low, high = 4, 0x90, 0xBF
    elseif b >= 0xF1 and b <= 0xF3 then length, low, high = 4, 0x80, 0xBF
    elseif b == 0xF4 then length, low, high = 4, 0x80, 0x8F
    else return 0 end
    for k = 1, length - 1 do
        local c = text:byte(i + k)
        if not c or c < (k == 1 and low or 0x80) or c > (k == 1 and high or 0xBF) then return 0 end
    end
    return length
end

local function escape(text)
    local out, i = {}, 1
    while i <= #text do
        local b = text:byte(i)
        local length = utf8_length(text, i)
        local c1 = length == 2 and b == 0xC2 and text:byte(i + 1) <= 0x9F
        if b == 0x5C then out[#out + 1] = "\\\\"
        elseif b == 0 then out[#out + 1] = "\\0"
        elseif b == 10 then out[#out + 1] = "\\n"
        elseif length == 0 or b < 0x20 or b == 0x7F or c1 then
            length = c1 and 2 or 1
            for k = 0, length - 1 do out[#out + 1] = string.format("\\x%02x", text:byte(i + k)) end
        else
            out[#out + 1] = text:sub(i, i + length - 1)
        end
        i = i + math.max(length, 1)
    end
    return table.concat(out)
end

-- Fletcher-16 with every byte taken as signed 8-bit; both sums start at 0xFF and are folded after
-- every 20 bytes and once more at the end.
local function checksum(bytes, count)
    local first, second = 0xFF, 0xFF
    local function fold(sum) sum = sum % 65536; return sum % 256 + math.floor(sum / 256) end
    local i = 0
    while i < count do
        local block = math.min(20, count - i)
        for k = 0, block - 1 do
            local b = bytes:get_index(i + k)
            if b >= 128 then b = b - 256 end
            first = (first + b) % 65536
            second = (second + first) % 65536
        end
        i = i + block
        first, second = fold(first), fold(second)
    end
    first, second = fold(first), fold(second)
    return second * 256 + first
end

-- The number a device reads from a checksum field: white space, a sign, digits up to the first
-- other character, saturated to 32 bits; nil when it holds no digit.
local function read_number(text)
    local sign, digits = text:match("^[ \t\n\v\f\r]*([+-]?)(%d+)")
    if not digits then return 0 end
    local value = tonumber(digits)
    if sign == "-" then value = -value end
    return math.max(-2147483648, math.min(2147483647, value))
end

local function signed16(value) if value >= 32768 then return value - 65536 end return value end

-- Splits the bytes (without the final line feed) at each NUL: a list of {offset, text}.
local function split(bytes, length)
    local fields, start = {}, 0
    for i = 0, length - 1 do
        if bytes:get_index(i) == 0 then
            fields[#fields + 1] = { start, bytes:raw(start, i - start) }
            start = i + 1
        end
    end
    fields[#fields + 1] = { start, bytes:raw(start, length - start) }
    return fields
end

-- The kind of a datagram ("plain", "request", "reply" or nil), its fields and whether it ends
-- with a line feed. A datagram `cut` short by the capture has no end: all its bytes are fields,
-- the last one perhaps incomplete.
local function shape(bytes, cut)
    local length = bytes:len()
    local text = bytes:raw()
    if not cut and (text == "INVALID\n" or text == "CHECKSUM_ERROR\n") then return "plain" end
    if length < 1 then return nil end
    local ends = not cut and bytes:get_index(length - 1) == 10
    local fields = split(bytes, ends and length - 1 or length)
    local letter = #fields >= 2 and fields[2][2]:sub(1, 1) or ""
    if REQUESTS[letter] then return "request", fields, ends end
    if REPLIES[letter] then return "reply", fields, ends end
    return nil, fields, ends
end

local function dissect(buffer, pinfo, root)
    local bytes = buffer:bytes()
    local length = bytes:len()
    -- The datagram's own length, which a capture's snap length may have cut.
    local whole = buffer:reported_len()
    local cut = length < whole
    local kind, fields, ends = shape(bytes, cut)
    pinfo.cols.protocol = "VARTAP"
    local tree = root:add(vartap, buffer(), "vartap")

    if kind == "plain" then
        local text = bytes:raw(0, length - 1)
        tree:add(f.kind, "reply")
        tree:add(f.plain, buffer(0, length - 1), text)
        pinfo.cols.info = text
        return length
    end

    -- Only what the captured bytes prove: a cut datagram's line feed, checksum and later fields
    -- are unknown, not missing.
    local problems = {}
    local function problem(text) problems[#problems + 1] = text end
    local letter = fields and #fields >= 2 and fields[2][2]:sub(1, 1) or ""
    if not cut and not ends then problem("no line feed at the end") end
    if fields and kind ~= "reply" and #fields > MAX_FIELDS then problem("more than 5 fields") end
    if kind == "request" and whole > MAX_REQUEST then problem("longer than 43 bytes") end
    if kind == "reply" and whole > MAX_REPLY then problem("longer than 44 bytes") end
    if not kind and (not cut or letter ~= "" or #fields >= 3) then problem("no command letter") end
    tree:add(f.kind, kind or "unknown")

    local info = ""
    if fields and #fields >= 1 then
        tree:add(f.tag, buffer(fields[1][1], #fields[1][2]), fields[1][2])
    end
    if kind and (#fields >= 3 or cut) then
        local command = fields[2][2]
        local suffix = command:sub(2)
        local item = tree:add(f.command, buffer(fields[2][1], #command), command)
        item:add(f.letter, buffer(fields[2][1], 1), letter)
        if #suffix > 0 then item:add(f.suffix, buffer(fields[2][1] + 1, #suffix), suffix) end
        -- Fields 3 to #fields - 1 are whole: the last one is the checksum, or, in a cut
        -- datagram, whatever the cut left of a field.
        if kind == "reply" then tree:add(f.reply, buffer(fields[2][1], 1), letter) end
        local last = #fields
        local values, missing = {}, nil
        for k, role in ipairs(ROLES[letter]) do
            local at = k + 2
            if at < last then
                tree:add(role[2], buffer(fields[at][1], #fields[at][2]), fields[at][2])
                values[role[1]] = escape(fields[at][2])
            elseif not cut and not missing and not role[3] then
                missing = role[1]
                problem("no " .. missing)
            end
        end
        local extra = last - 3 - #ROLES[letter]
        if kind == "reply" and extra > 0 then
            problem(extra == 1 and "an extra field" or extra .. " extra fields")
        end
        if letter == "G" then
            info = "Get " .. (values.index or "?")
        elseif letter == "R" then
            info = "Read " .. (values.name or "?")
        elseif letter == "W" then
            info = "Write " .. (values.name or "?") .. " = " .. (values.value or "?")
        elseif letter == "M" then
            info = "Meta " .. (values.name or "?") .. " code " .. (values.code or "?")
        elseif letter == "V" then
            info = "Value " .. (values.value or "")
        elseif letter == "A" then
            info = "Ack"
        elseif letter == "D" then
            info = "Describe " .. (values.index or "table")
        elseif letter == "T" then
            info = "Row " .. (values.index or "?") .. " type " .. (values.type or "?") ..
                " width " .. (values.width or "?") .. " maxLength " .. (values.maxLength or "?") ..
                " code " .. (values.code or "?")
        elseif letter == "S" then
            info = "Table rows " .. (values.rows or "?") .. " fingerprint " ..
                (values.fingerprint or "?")
        else
            info = "Error: " .. (values.message or "")
        end

        if cut then
            tree:add(f.status, "unchecked")
        else
            local sent = fields[last][2]
            local covered = fields[last][1]
            local computed = checksum(bytes, covered)
            tree:add(f.checksum, buffer(fields[last][1], #sent), sent)
            tree:add(f.computed, signed16(computed))
            local good = read_number(sent) % 65536 == computed
            local status = tree:add(f.status, good and "good" or "bad")
            if not good then
                status:add_proto_expert_info(bad_checksum, "Checksum " .. escape(sent) .. " sent, " ..
                    signed16(computed) .. " computed")
                info = info .. " [bad checksum]"
            end
        end
    elseif kind then
        problem("too few fields")
    end

    if #problems > 0 then
        local reason = table.concat(problems, ", ")
        tree:add(f.malformed, reason):add_proto_expert_info(malformed_packet, reason)
        info = (info ~= "" and info .. " " or "") .. "[malformed: " .. reason .. "]"
    end
    if cut then
        local kept = length .. " of " .. whole .. " bytes"
        local note = "cut short by the capture: " .. kept
        tree:add(f.cut, kept):add_proto_expert_info(cut_packet, note)
        info = (info ~= "" and info .. " " or "") .. "[" .. note .. "]"
    end
    pinfo.cols.info = info
    return length
end

function vartap.dissector(buffer, pinfo, root)
    local ok, result = pcall(dissect, buffer, pinfo, root)
    if not ok then
        -- Never throw: whatever the bytes, the packet is shown as malformed.
        local reason = escape(tostring(result))
        pinfo.cols.info = "[malformed: " .. reason .. "]"
        root:add(vartap, buffer(), "vartap"):add(f.malformed, reason)
    end
    return buffer:len()
end

-- Traffic on other ports is taken as vartap only when it has the shape and its checksum verifies.
local function heuristic(buffer, pinfo, root)
    local length = buffer:len()
    if length < 4 or length > 64 or length < buffer:reported_len() then return false end
    local ok, kind, fields, ends = pcall(shape, buffer:bytes())
    if not ok or not kind or kind == "plain" or not ends or #fields < 3 then return false end
    if #fields > (kind == "request" and MAX_FIELDS or MAX_REPLY_FIELDS) then return false end
    local bytes = buffer:bytes()
    local last = fields[#fields]
    if read_number(last[2]) % 65536 ~= checksum(bytes, last[1]) then return false end
    vartap.dissector(buffer, pinfo, root)
    return true
end

DissectorTable.get("udp.port"):add(10000, vartap)
vartap:register_heuristic("udp", heuristic)
