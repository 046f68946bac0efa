// Captures from a device's recorder through its rec.* rows.
#include "vartap/capture.h"

#include <charconv>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "vartap/sampler.h"

namespace vartap {
namespace {

// Must match the device's VARTAP_RECORDER_CHUNK_BYTES (vartap/recorder.h).
constexpr size_t kChunkBytes = 18;

// Type codes as the engine numbers them.
enum : int {
    // These codes arrive as decimal text in rec.types. ValueWidth, ValueText and LevelText choose
    // the size, sign and format of a value by them, so a wrong number here would misread the
    // frames.
    kBool = 1,
    kInt8 = 2,
    kInt16 = 3,
    kInt32 = 4,
    kLong = 5,
    kUInt8 = 11,
    kUInt16 = 12,
    kUInt32 = 13,
    kInt64 = 14,
    kUInt64 = 15,
    kFloat = 16,
    kDouble = 17
};

bool IsSigned(int code) {
    return code == kInt8 || code == kInt16 || code == kInt32 || code == kLong || code == kInt64;
}

// A whole decimal number as the device writes one; nothing for anything else.
template <typename T> std::optional<T> WholeNumber(const std::string &text) {
    // from_chars takes no leading blank or plus sign, and a minus just for signed types. Trailing
    // text, as in "12a", stops it before the end, and a number too large for T sets error, so both
    // give nothing.
    T value{};
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || text.empty()) return std::nullopt;
    return value;
}

std::string Quoted(const std::string &text) { return "'" + EscapeText(text) + "'"; }

// The value of a Read of `name`; throws TransportError for no answer, CaptureError for any
// other answer than a value.
std::string ReadText(Device &device, const std::string &name) {
    // A missing reply and a refused Read throw different types, so a caller can tell a silent line
    // from a device that answered but gave no value.
    const std::optional<Reply> reply = device.Read(name);
    if (!reply) throw TransportError("no answer to Read " + name);
    if (reply->kind != ReplyKind::Value) {
        const std::string why =
            reply->kind == ReplyKind::Error ? ": " + EscapeText(reply->text) : std::string();
        // ReadRecorder reads rec.types first, so on a device without a recorder this clearer
        // message comes out before any other rec.* row is tried.
        if (name == "rec.types" && reply->kind == ReplyKind::Invalid)
            throw CaptureError("the device has no recorder (it has no entry rec.types)");
        throw CaptureError("Read " + name + " got " + KindName(reply->kind) + why);
    }
    return reply->text;
}

int ReadNumber(Device &device, const std::string &name) {
    const std::string text = ReadText(device, name);
    const auto value = WholeNumber<int>(text);
    if (!value) throw CaptureError("Read " + name + " gave " + Quoted(text) + ", not a number");
    return *value;
}

void WriteChecked(Device &device, const std::string &name, const std::string &value) {
    // Returns normally just for an Ack. Arm and Download rely on this: a setting that did not
    // arrive must stop them before the next step builds on it.
    const std::optional<Reply> reply = device.Write(name, value);
    if (!reply) throw TransportError("no answer to Write " + name);
    if (reply->kind != ReplyKind::Ack) {
        const std::string why =
            reply->kind == ReplyKind::Error ? ": " + EscapeText(reply->text) : std::string();
        throw CaptureError("Write " + name + " " + value + " got " + KindName(reply->kind) + why);
    }
}

uint64_t LittleEndian(const unsigned char *bytes, int width) {
    uint64_t bits = 0;
    // Runs from the last byte down to the first, so the first ends in the lowest bits: 0x34 0x12
    // gives 0x1234. A width of 0 reads nothing and gives 0.
    for (int i = width; i-- > 0;)
        bits = bits << 8 | bytes[i];
    return bits;
}

template <typename F> std::string FloatText(F value) {
    char text[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same F, so F
    // must be the channel's own type: a float 0.1 widened to double first would print a long tail
    // of digits. The buffer is ample for that form, hence no check of the result's error.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The decoded bytes of a chunk's text after "k:", or nothing when it is not what a chunk of
// `bytes` bytes looks like.
std::optional<std::string> DecodeChunk(const std::string &text, size_t bytes) {
    // Three bytes travel as four characters, with the last group filled up: 18 bytes need 24
    // characters, and 10 bytes need (10 + 2) / 3 * 4 = 16. Checking the length first also keeps
    // text[i + k] within the string.
    if (text.size() != (bytes + 2) / 3 * 4) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            // The digits are the 64 characters from '0' on. The subtraction is unsigned, so a
            // character below '0' wraps to a huge number and the one comparison refuses both
            // sides.
            const auto digit = static_cast<unsigned char>(text[i + k]) - static_cast<unsigned>('0');
            if (digit >= 64) return std::nullopt;
            group = group << 6 | digit;
        }
        // Four digits of 6 bits make 24 bits, taken out highest byte first. "4567" has the digits
        // 4, 5, 6, 7, the group 0x105187 and so the bytes 10 51 87.
        out += static_cast<char>(group >> 16);
        out += static_cast<char>(group >> 8 & 0xFF);
        out += static_cast<char>(group & 0xFF);
    }
    // Drops the bytes that just filled up the last group: a chunk of 10 bytes decodes to 12 and is
    // cut back here.
    out.resize(bytes);
    return out;
}

// Device seconds with 9 decimals, exactly: `nanoseconds` may be negative.
std::string Seconds(int64_t nanoseconds) {
    // Negating as unsigned also works for the lowest int64_t, whose positive counterpart does not
    // fit in the signed type.
    const uint64_t magnitude = nanoseconds < 0 ? 0 - static_cast<uint64_t>(nanoseconds)
                                               : static_cast<uint64_t>(nanoseconds);
    char text[40];
    // The sign is printed apart from the digits because the whole seconds may be 0: -500 gives
    // "-0.000000500", where a signed division would have lost the minus.
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%09" PRIu64, nanoseconds < 0 ? "-" : "",
                  magnitude / 1000000000u, magnitude % 1000000000u);
    return text;
}

} // namespace

std::optional<Edge> ParseEdge(const std::string &text) {
    // Compares with EdgeName's own words, so the two cannot drift apart. A new Edge must be added
    // to this list as well as to EdgeName, or its name will not be understood.
    for (Edge edge : {Edge::AtOnce, Edge::Rising, Edge::Falling, Edge::Either})
        if (text == EdgeName(edge)) return edge;
    return std::nullopt;
}

const char *EdgeName(Edge edge) {
    switch (edge) {
    case Edge::AtOnce:
        return "now";
    case Edge::Rising:
        return "rising";
    case Edge::Falling:
        return "falling";
    case Edge::Either:
        return "either";
    }
    return "?";
}

const char *StateName(RecorderState state) {
    switch (state) {
    case RecorderState::Idle:
        return "idle";
    case RecorderState::Armed:
        return "armed";
    case RecorderState::Triggered:
        return "triggered";
    case RecorderState::Done:
        return "done";
    }
    return "?";
}

std::optional<size_t> RecorderInfo::Channel(const std::string &name) const {
    for (size_t c = 0; c < channels.size(); ++c)
        if (channels[c] == name) return c;
    return std::nullopt;
}

// The width in the recorder's frame, not that of the client's own types: kLong is 4 bytes here
// even where the client's long has 8. A result of 0 marks a code that is no number type, and
// ReadRecorder refuses such a code.
int ValueWidth(int typeCode) {
    switch (typeCode) {
    case kBool:
    case kInt8:
    case kUInt8:
        return 1;
    case kInt16:
    case kUInt16:
        return 2;
    case kInt32:
    case kLong:
    case kUInt32:
    case kFloat:
        return 4;
    case kInt64:
    case kUInt64:
    case kDouble:
        return 8;
    default:
        return 0;
    }
}

// Reads ValueWidth(typeCode) bytes, which the caller must have. A bool comes out as its number,
// not as True or False.
std::string ValueText(int typeCode, const unsigned char *bytes) {
    const int width = ValueWidth(typeCode);
    const uint64_t bits = LittleEndian(bytes, width);
    if (typeCode == kFloat) {
        float value = 0;
        const auto word = static_cast<uint32_t>(bits);
        // Copies the bit pattern into the float. A cast would convert the integer's numeric value
        // instead.
        std::memcpy(&value, &word, sizeof value);
        return FloatText(value);
    }
    if (typeCode == kDouble) {
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return FloatText(value);
    }
    if (IsSigned(typeCode)) {
        // Moves the value's sign bit up to bit 63, so that the signed shift back fills the upper
        // bits with it. For an int8 of 0xFF the shift is 56 and the result -1; without this it
        // would print as 255.
        const unsigned shift = 64u - 8u * static_cast<unsigned>(width);
        return std::to_string(static_cast<int64_t>(bits << shift) >> shift);
    }
    return std::to_string(bits);
}

// Goes through the text so that the number equals what Text shows: a float 0.1 becomes the double
// 0.1, not 0.10000000149. A 64-bit integer beyond 2^53 may be rounded, since a double cannot hold
// them all.
double ValueNumber(int typeCode, const unsigned char *bytes) {
    const std::string text = ValueText(typeCode, bytes);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Turns the user's level into the text written to rec.level, or throws CaptureError. Integers go
// as plain decimals; floating types go as their bit pattern written as an unsigned decimal, so
// "1.5" for a float becomes 0x3FC00000, sent as 1069547520.
std::string LevelText(int typeCode, const std::string &level) {
    // Never returns. It is declared to give a string so that each check can end in "return
    // refuse(...)".
    const auto refuse = [&](const std::string &why) -> std::string {
        throw CaptureError("the level " + Quoted(level) + " " + why);
    };
    if (typeCode == kFloat || typeCode == kDouble) {
        double value = 0;
        const char *end = level.data() + level.size();
        const auto [at, error] = std::from_chars(level.data(), end, value);
        if (error != std::errc() || at != end || level.empty()) return refuse("is no number");
        if (typeCode == kDouble) {
            uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            return std::to_string(bits);
        }
        // Checked before the cast below, because a double beyond the float range has no valid
        // conversion. A level given as infinity is not finite, so it passes and stays an infinity.
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
            return refuse("is out of a float's range");
        const auto single = static_cast<float>(value);
        uint32_t bits = 0;
        std::memcpy(&bits, &single, sizeof bits);
        return std::to_string(bits);
    }
    const int width = ValueWidth(typeCode);
    if (width == 0) return refuse("is for a channel of no number type");
    if (IsSigned(typeCode)) {
        const auto value = WholeNumber<int64_t>(level);
        // For 16 bits this is (1 << 15) - 1 = 32767, and -high - 1 gives the low end, -32768.
        // Eight bytes take the limit directly because the shift by 63 would overflow int64_t.
        const int64_t high =
            width == 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (8 * width - 1)) - 1;
        if (!value) return refuse("is no whole number");
        if (*value > high || *value < -high - 1) return refuse("is out of the channel's range");
        return std::to_string(*value);
    }
    const auto value = WholeNumber<uint64_t>(level);
    // A bool takes just 0 or 1 although it fills a byte. For 8 bytes the shift would be by 64, the
    // full width of the type, which is undefined, so the limit is taken directly.
    const uint64_t high = typeCode == kBool ? 1
                          : width == 8      ? std::numeric_limits<uint64_t>::max()
                                            : (uint64_t{1} << (8 * width)) - 1;
    if (!value) return refuse("is no whole number of the channel's (unsigned) type");
    if (*value > high) return refuse("is out of the channel's range");
    return std::to_string(*value);
}

// Gives the byte offset of each channel within a frame, packed in the order of the types, and sets
// frameBytes to the distance from one frame to the next.
std::vector<size_t> ChannelOffsets(const std::vector<int> &types, size_t *frameBytes) {
    std::vector<size_t> offsets;
    size_t at = 0;
    for (int code : types) {
        offsets.push_back(at);
        at += static_cast<size_t>(ValueWidth(code));
    }
    // Takes the first channel as the widest, so the types must come with the widest first;
    // otherwise the frame size would not follow from this.
    const size_t widest = types.empty() ? 1 : static_cast<size_t>(ValueWidth(types[0]));
    // Frames are padded to at most 4 bytes, even with 8-byte values. An int32 and an int16 lie at
    // 0 and 4, use 6 bytes and make a frame of 8; three uint8 make one of 3. An unknown first type
    // gives an alignment of 0, which the next line must not divide by.
    const size_t align = widest >= 4 ? 4 : widest;
    *frameBytes = align == 0 ? 0 : (at + align - 1) / align * align;
    return offsets;
}

// Seconds relative to the trigger, which is sample pre. Both are made double before the
// subtraction, since index - pre would wrap as size_t for the samples before it: with pre 100 and
// a period of 1000000 ns, sample 0 is at -0.1.
double Capture::Time(size_t index) const {
    return (static_cast<double>(index) - static_cast<double>(pre)) *
           static_cast<double>(info.periodNs) * 1e-9;
}

// Neither index nor channel is checked: they must be below Samples() and the number of channels.
// The stride is the frameBytes that Download set with the same ChannelOffsets, so frame is not
// needed here.
std::string Capture::Text(size_t index, size_t channel) const {
    size_t frame = 0;
    const std::vector<size_t> offsets = ChannelOffsets(info.types, &frame);
    return ValueText(info.types[channel], bytes.data() + index * frameBytes + offsets[channel]);
}

double Capture::Number(size_t index, size_t channel) const {
    size_t frame = 0;
    const std::vector<size_t> offsets = ChannelOffsets(info.types, &frame);
    return ValueNumber(info.types[channel], bytes.data() + index * frameBytes + offsets[channel]);
}

// One number per sample, in order of time, at the cost of working out the offsets again for each
// of them.
std::vector<double> Capture::Column(size_t channel) const {
    std::vector<double> column;
    for (size_t i = 0; i < Samples(); ++i)
        column.push_back(Number(i, channel));
    return column;
}

RecorderInfo ReadRecorder(Device &device) {
    RecorderInfo info;
    const std::string types = ReadText(device, "rec.types");
    size_t start = 0;
    // Takes one code per pass: "16,3" gives 16, then 3, and start ends past the size. A trailing
    // comma leaves start equal to the size, so one more pass sees an empty code and refuses it. An
    // empty list skips the loop and gets its own message below.
    while (start <= types.size() && !types.empty()) {
        const size_t comma = std::min(types.find(',', start), types.size());
        const auto code = WholeNumber<int>(types.substr(start, comma - start));
        if (!code || ValueWidth(*code) == 0)
            throw CaptureError("rec.types is " + Quoted(types) + ": not a list of number types");
        info.types.push_back(*code);
        start = comma + 1;
    }
    if (info.types.empty()) throw CaptureError("the recorder has no channel (rec.types is empty)");
    for (size_t c = 0; c < info.types.size(); ++c)
        info.channels.push_back(ReadText(device, "rec.ch" + std::to_string(c)));
    info.capacity = ReadNumber(device, "rec.capacity");
    info.periodNs = ReadNumber(device, "rec.period");
    // Arm and the time calculations rely on both being positive: a capacity of at least 1 is what
    // makes Arm's default sample count usable.
    if (info.capacity <= 0 || info.periodNs <= 0)
        throw CaptureError("the recorder says it holds " + std::to_string(info.capacity) +
                           " samples every " + std::to_string(info.periodNs) + " ns");
    return info;
}

// The five values come from separate Reads, so they are not one snapshot: the recorder may move on
// between them.
RecorderStatus ReadStatus(Device &device) {
    RecorderStatus status;
    status.request = ReadNumber(device, "rec.arm");
    status.id = ReadNumber(device, "rec.id");
    const int state = ReadNumber(device, "rec.state");
    // Checked before the cast, so that the enum holds one of the four states that StateName knows.
    if (state < 0 || state > 3) throw CaptureError("rec.state is " + std::to_string(state));
    status.state = static_cast<RecorderState>(state);
    status.left = ReadNumber(device, "rec.left");
    status.length = ReadNumber(device, "rec.length");
    return status;
}

// Checks all settings against info before the first Write, so a refused request leaves the
// recorder's settings as they were. Returns the new capture's id, which WaitForCapture needs.
int Arm(Device &device, const RecorderInfo &info, const CaptureSettings &settings) {
    const std::optional<size_t> channel =
        settings.trigger.empty() ? std::optional<size_t>(0) : info.Channel(settings.trigger);
    if (!channel) {
        std::string names;
        for (const std::string &name : info.channels)
            names += (names.empty() ? "" : ", ") + EscapeText(name);
        throw CaptureError("the recorder has no channel " + Quoted(settings.trigger) +
                           " (it records " + names + ")");
    }
    // A sample count of 0 means as many as the recorder holds, and an empty trigger name means its
    // first channel.
    const int samples = settings.samples == 0 ? info.capacity : settings.samples;
    if (settings.samples < 0 || samples > info.capacity)
        throw CaptureError("the recorder holds 1 to " + std::to_string(info.capacity) +
                           " samples, not " + std::to_string(settings.samples));
    // At least one sample must remain for the trigger itself, so of 100 samples at most 99 can lie
    // before it.
    if (settings.pre < 0 || settings.pre >= samples)
        throw CaptureError("the samples before the trigger (" + std::to_string(settings.pre) +
                           ") must be fewer than the capture's " + std::to_string(samples));
    const std::string level = LevelText(info.types[*channel], settings.level);
    const int current = ReadNumber(device, "rec.id");
    // A random id, so that two peers arming at once do not take each other's capture for their own.
    std::random_device random;
    int id = current;
    // The id must differ from the current one, or WaitForCapture could take the old finished
    // capture for the new one. It must not be 0 either, since a request of 0 stands for a stopped
    // recorder. The mask keeps 31 bits, so the cast cannot turn negative.
    while (id == current || id <= 0)
        id = static_cast<int>(random() & 0x7FFFFFFFu);
    WriteChecked(device, "rec.trigger", std::to_string(*channel));
    WriteChecked(device, "rec.edge", std::to_string(static_cast<int>(settings.edge)));
    WriteChecked(device, "rec.level", level);
    WriteChecked(device, "rec.pre", std::to_string(settings.pre));
    WriteChecked(device, "rec.samples", std::to_string(samples));
    // Written last because it starts the capture: the five settings above must already be in
    // place.
    WriteChecked(device, "rec.arm", std::to_string(id));
    return id;
}

// Polls until the capture is done, the time is up or a stop is requested. In the last two cases it
// returns the unfinished status instead of throwing, so the caller must look at state. The status
// is read at least once, even with a timeout of 0.
RecorderStatus WaitForCapture(Device &device, int id, std::chrono::milliseconds timeout,
                              const std::function<void(const RecorderStatus &)> &progress,
                              std::chrono::milliseconds poll) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        const RecorderStatus status = ReadStatus(device);
        if (progress) progress(status);
        // Comes before the test for done, so that another peer's request ends the wait at once
        // rather than at the timeout.
        if (status.request != id)
            throw CaptureError(
                "the recorder was " +
                std::string(status.request == 0
                                ? "stopped"
                                : "armed again (capture " + std::to_string(status.request) + ")") +
                " by someone else while capture " + std::to_string(id) + " waited");
        if (status.id == id && status.state == RecorderState::Done) return status;
        if (Clock::now() >= end || StopRequested()) return status;
        std::this_thread::sleep_for(poll);
    }
}

// Fetches the chunks in two passes, a fast one with many requests under way and then single reads
// for the gaps, and joins them in order. The status must be that of the finished capture, since
// its id and length decide what is fetched and what is accepted at the end.
Capture Download(Device &device, const RecorderInfo &info, const RecorderStatus &status,
                 const CaptureSettings &settings, const DownloadOptions &options,
                 const std::function<void(size_t, size_t)> &progress) {
    Capture capture;
    capture.info = info;
    capture.id = status.id;
    capture.pre = static_cast<size_t>(settings.pre);
    capture.edge = settings.edge;
    capture.trigger = settings.trigger.empty() ? info.channels[0] : settings.trigger;
    capture.level = settings.level;
    ChannelOffsets(info.types, &capture.frameBytes);
    const size_t total = static_cast<size_t>(status.length) * capture.frameBytes;
    // Rounds up: 100 bytes make (100 + 17) / 18 = 6 chunks, the last with 100 - 90 = 10 bytes.
    // chunkSize needs k below chunks, or its subtraction would wrap.
    const size_t chunks = (total + kChunkBytes - 1) / kChunkBytes;
    const auto chunkSize = [&](size_t k) { return std::min(kChunkBytes, total - k * kChunkBytes); };
    std::vector<std::optional<std::string>> got(chunks);
    size_t had = 0;
    bool gone = false; // a "-": no finished capture to read any more
    // Takes a chunk's text; false when it is not one (a "-" sets `gone`).
    const auto take = [&](const std::string &text, std::optional<size_t> expected) {
        if (text == "-") {
            gone = true;
            return false;
        }
        const size_t colon = text.find(':');
        const auto k =
            colon == std::string::npos ? std::nullopt : WholeNumber<size_t>(text.substr(0, colon));
        // Answers to the fast pass may come in any order, so the number in the text decides where
        // a chunk goes. A single read passes the number it asked for, and a late answer for
        // another chunk is then not taken.
        if (!k || *k >= chunks || (expected && *k != *expected)) return false;
        const auto bytes = DecodeChunk(text.substr(colon + 1), chunkSize(*k));
        if (!bytes) return false;
        // A chunk that comes twice keeps its first copy and does not count again, so had never
        // exceeds chunks.
        if (got[*k]) {
            ++capture.repeated;
            return *got[*k] == *bytes;
        }
        got[*k] = *bytes;
        ++had;
        if (progress) progress(had, chunks);
        return true;
    };

    const auto started = Clock::now();
    // Sets the recorder's read position to the first chunk before the fast pass.
    WriteChecked(device, "rec.at", "0");
    if (chunks > 0) {
        SamplerOptions sampling;
        sampling.names = {"rec.data"};
        sampling.fast = true;
        sampling.window = options.window;
        sampling.timeout = options.timeout;
        sampling.count = chunks;
        Sampler sampler(device.transport(), sampling);
        sampler.Run(
            [&](const Sample &sample) {
                // A lost or refused sample is simply passed over here; the loop below finds the
                // empty places in got.
                if (sample.outcome == Sample::Outcome::Value) take(sample.value, std::nullopt);
            },
            [&] { return !gone; });
    }
    for (size_t k = 0; k < chunks && !gone; ++k) {
        for (int tries = 0; !got[k]; ++tries) {
            // The limit holds for each chunk on its own; with rereads at 0 the first gap ends the
            // download.
            if (tries == options.rereads || gone)
                throw CaptureError("chunk " + std::to_string(k) + " of capture " +
                                   std::to_string(capture.id) + " could not be read after " +
                                   std::to_string(tries) + " tries");
            ++capture.reread;
            // The position is set again before every try, because an earlier read may have moved
            // it or its answer may have been lost.
            WriteChecked(device, "rec.at", std::to_string(k));
            const std::optional<Reply> reply = device.Read("rec.data");
            if (reply && reply->kind == ReplyKind::Value) take(reply->text, k);
        }
    }
    // Asked after the last chunk: just then can it show that the same capture was still there at
    // the end. Checked before the download, a new arming in the middle would go unseen and mix two
    // captures.
    const RecorderStatus after = ReadStatus(device);
    if (gone || after.id != capture.id || after.request != capture.id ||
        after.state != RecorderState::Done)
        throw CaptureError("capture " + std::to_string(capture.id) +
                           " was replaced during the download (the " + "recorder is now " +
                           StateName(after.state) + " with capture " +
                           std::to_string(after.request) + "): nothing of it is kept");
    // Every place is filled by now, since the loop above fills it or throws, and a set gone has
    // thrown too. Joining by number restores the order whatever order the chunks came in.
    for (const auto &chunk : got)
        capture.bytes.insert(capture.bytes.end(), chunk->begin(), chunk->end());
    capture.downloadSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    return capture;
}

// Writes one line of facts that starts with "#", then the column names, then a row per sample.
// Names are escaped before CsvField, so a control character in one cannot break the line.
void WriteCaptureCsv(std::ostream &out, const Capture &capture, const std::string &address) {
    out << "# vartap capture " << capture.id << " from " << EscapeText(address) << ": "
        << capture.Samples() << " samples every " << Seconds(capture.info.periodNs)
        << " s, trigger " << EscapeText(capture.trigger) << " " << EdgeName(capture.edge) << " "
        << EscapeText(capture.level) << " at sample " << capture.pre << "\n";
    out << "time_s";
    for (const std::string &name : capture.info.channels)
        out << ',' << CsvField(EscapeText(name));
    out << '\n';
    const int64_t period = capture.info.periodNs;
    for (size_t i = 0; i < capture.Samples(); ++i) {
        // Signed whole nanoseconds keep the times exact, with the trigger at 0. With pre 2 and a
        // period of 500000, sample 0 is at -0.001000000.
        out << Seconds((static_cast<int64_t>(i) - static_cast<int64_t>(capture.pre)) * period);
        for (size_t c = 0; c < capture.info.channels.size(); ++c)
            out << ',' << capture.Text(i, c);
        out << '\n';
    }
    // Errors may show up just when buffered text is written out, so the flush must come before the
    // test of the stream.
    out.flush();
    if (!out) throw RecordingError("cannot write the capture");
}

} // namespace vartap
