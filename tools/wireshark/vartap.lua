-- Wireshark dissector for the vartap protocol: requests (Get, Read, Write) and their replies.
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
    reply = ProtoField.string("vartap.reply", "Reply letter"),
    error = ProtoField.string("vartap.error", "Error message"),
    plain = ProtoField.string("vartap.plain", "Plain reply"),
    checksum = ProtoField.string("vartap.checksum", "Checksum as sent"),
    computed = ProtoField.int32("vartap.checksum.computed", "Checksum computed"),
    status = ProtoField.string("vartap.checksum.status", "Checksum status"),
    malformed = ProtoField.string("vartap.malformed", "Malformed"),
}
vartap.fields = { f.kind, f.tag, f.command, f.letter, f.suffix, f.index, f.name, f.value, f.code,
    f.reply, f.error, f.plain, f.checksum, f.computed, f.status, f.malformed }

local bad_checksum = ProtoExpert.new("vartap.checksum.bad", "Checksum does not match",
    expert.group.CHECKSUM, expert.severity.WARN)
local malformed_packet = ProtoExpert.new("vartap.malformed.expert", "Malformed vartap packet",
    expert.group.MALFORMED, expert.severity.ERROR)
vartap.experts = { bad_checksum, malformed_packet }

local MAX_REQUEST, MAX_FIELDS = 43, 5
local REQUESTS = { G = "Get", R = "Read", W = "Write" }
local REPLIES = { M = "Meta", V = "Value", A = "Ack", E = "Error" }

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

local function shape(bytes)
    local length = bytes:len()
    local text = bytes:raw()
    if text == "INVALID\n" or text == "CHECKSUM_ERROR\n" then return "plain" end
    if length < 1 then return nil end
    local ends = bytes:get_index(length - 1) == 10
    local fields = split(bytes, ends and length - 1 or length)
    local letter = #fields >= 2 and fields[2][2]:sub(1, 1) or ""
    if REQUESTS[letter] then return "request", fields, ends end
    if REPLIES[letter] then return "reply", fields, ends end
    return nil, fields, ends
end

local function dissect(buffer, pinfo, root)
    local bytes = buffer:bytes()
    local length = bytes:len()
    local kind, fields, ends = shape(bytes)
    pinfo.cols.protocol = "VARTAP"
    local tree = root:add(vartap, buffer(), "vartap")

    if kind == "plain" then
        local text = bytes:raw(0, length - 1)
        tree:add(f.kind, "reply")
        tree:add(f.plain, buffer(0, length - 1), text)
        pinfo.cols.info = text
        return length
    end

    local problems = {}
    if not ends then problems[#problems + 1] = "no line feed at the end" end
    if fields and #fields > MAX_FIELDS then problems[#problems + 1] = "more than 5 fields" end
    if kind == "request" and length > MAX_REQUEST then problems[#problems + 1] = "longer than 43 bytes" end
    if not kind then problems[#problems + 1] = "no command letter" end
    tree:add(f.kind, kind or "unknown")

    local info = ""
    if fields and #fields >= 1 then
        tree:add(f.tag, buffer(fields[1][1], #fields[1][2]), fields[1][2])
    end
    if kind and #fields >= 3 then
        local command = fields[2][2]
        local letter, suffix = command:sub(1, 1), command:sub(2)
        local item = tree:add(f.command, buffer(fields[2][1], #command), command)
        item:add(f.letter, buffer(fields[2][1], 1), letter)
        if #suffix > 0 then item:add(f.suffix, buffer(fields[2][1] + 1, #suffix), suffix) end
        local last = #fields -- the checksum field
        local function field(k, pf)
            if k < last then
                tree:add(pf, buffer(fields[k][1], #fields[k][2]), fields[k][2])
                return fields[k][2]
            end
        end
        if kind == "request" then
            if letter == "G" then
                info = "Get " .. (field(3, f.index) or "?")
            elseif letter == "R" then
                info = "Read " .. (field(3, f.name) or "?")
            else
                info = "Write " .. (field(3, f.name) or "?") .. " = " .. (field(4, f.value) or "?")
            end
        else
            tree:add(f.reply, buffer(fields[2][1], 1), letter)
            if letter == "M" then
                info = "Meta " .. (field(3, f.name) or "?") .. " code " .. (field(4, f.code) or "?")
            elseif letter == "V" then
                info = "Value " .. (field(3, f.value) or "")
            elseif letter == "A" then
                info = "Ack"
            else
                info = "Error: " .. (field(3, f.error) or "")
            end
        end

        local sent = fields[last][2]
        local covered = fields[last][1]
        local computed = checksum(bytes, covered)
        tree:add(f.checksum, buffer(fields[last][1], #sent), sent)
        tree:add(f.computed, signed16(computed))
        local good = read_number(sent) % 65536 == computed
        local status = tree:add(f.status, good and "good" or "bad")
        if not good then
            status:add_proto_expert_info(bad_checksum, "Checksum " .. sent .. " sent, " .. signed16(computed) .. " computed")
            info = info .. " [bad checksum]"
        end
    elseif kind then
        problems[#problems + 1] = "too few fields"
    end

    if #problems > 0 then
        local reason = table.concat(problems, ", ")
        tree:add(f.malformed, reason):add_proto_expert_info(malformed_packet, reason)
        info = (info ~= "" and info .. " " or "") .. "[malformed: " .. reason .. "]"
    end
    pinfo.cols.info = info
    return length
end

function vartap.dissector(buffer, pinfo, root)
    local ok, result = pcall(dissect, buffer, pinfo, root)
    if not ok then
        -- Never throw: whatever the bytes, the packet is shown as malformed.
        pinfo.cols.info = "[malformed: " .. tostring(result) .. "]"
        root:add(vartap, buffer(), "vartap"):add(f.malformed, tostring(result))
    end
    return buffer:len()
end

-- Traffic on other ports is taken as vartap only when it has the shape and its checksum verifies.
local function heuristic(buffer, pinfo, root)
    local length = buffer:len()
    if length < 4 or length > 64 then return false end
    local ok, kind, fields, ends = pcall(shape, buffer:bytes())
    if not ok or not kind or kind == "plain" or not ends or #fields < 3 or #fields > MAX_FIELDS then return false end
    local bytes = buffer:bytes()
    local last = fields[#fields]
    if read_number(last[2]) % 65536 ~= checksum(bytes, last[1]) then return false end
    vartap.dissector(buffer, pinfo, root)
    return true
end

DissectorTable.get("udp.port"):add(10000, vartap)
vartap:register_heuristic("udp", heuristic)
