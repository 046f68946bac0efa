// The recorder: samples copied into the host's buffer by its periodic code, a trigger, and the
// capture handed out in chunks through a text function.
#include "vartap/recorder.h"

#include <stddef.h>

#include "internal.h"

namespace {

// The width in bytes of each type code's variable (0: not a number), and how it orders.
constexpr uint8_t kWidthMask = 0x0F;
constexpr uint8_t kSigned = 0x10;
constexpr uint8_t kFloating = 0x20;
// Indexed by type code: VarBool, VarInt8, VarInt16, VarInt32, VarLong, then codes 11 to 17:
// VarUInt8, VarUInt16, VarUInt32, VarInt64, VarUInt64, VarFloat, VarDouble.
constexpr uint8_t kKinds[] = {
    0, 1, 1 | kSigned, 2 | kSigned, 4 | kSigned,   4 | kSigned,   0, 0, 0, 0, 0, 1,
    2, 4, 8 | kSigned, 8,           4 | kFloating, 8 | kFloating,
};

constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

uint8_t KindOf(unsigned code) { return code < sizeof kKinds ? kKinds[code] : 0; }
uint32_t WidthOf(unsigned code) { return KindOf(code) & kWidthMask; }

// The capture is written and read through these, whatever the variables' declared types: the
// copy moves bits, never values.
using Word = uint32_t __attribute__((may_alias));
using Half = uint16_t __attribute__((may_alias));

// Between the sampling context and the requests' context, which may run on another core (a
// thread of a hosted program): the capture is published with a release store of `state` and read
// after an acquire load of it. On a single core these cost no more than a plain load or store.
void Publish(int32_t *field, int32_t value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }
int32_t Observe(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
int32_t Peek(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

// The trigger channel's sample at `at` as a key whose unsigned order is the channel's own order:
// its bits moved up to bit 63, then the sign bit flipped for signed values, and for IEEE values
// every bit flipped when negative and the sign bit set otherwise (signFlip and floatFlip, set by
// the arm, say which).
__attribute__((always_inline)) inline uint64_t KeyAt(const VartapRecorder *r, const uint8_t *at) {
    uint32_t high = 0;
    uint32_t low = 0;
    const uint32_t width = r->triggerWidth;
    if (width == 4) {
        high = *reinterpret_cast<const Word *>(at);
    } else if (width == 2) {
        high = static_cast<uint32_t>(*reinterpret_cast<const Half *>(at)) << 16;
    } else if (width == 1) {
        high = static_cast<uint32_t>(*at) << 24;
    } else { // the two words as the host stores a 64-bit number
        const auto *word = reinterpret_cast<const Word *>(at);
        high = word[kBigEndian ? 0 : 1];
        low = word[kBigEndian ? 1 : 0];
    }
    const uint32_t negative = (high & 0x80000000u) != 0 ? r->floatFlip : 0u;
    return static_cast<uint64_t>(high ^ (negative | r->signFlip)) << 32 | (low ^ negative);
}

// The decimal text of `level` (an optional minus, then digits up to the first other character),
// as 64 bits.
uint64_t ParseLevel(const char *text) {
    const bool negative = *text == '-';
    text += negative ? 1 : 0;
    uint64_t value = 0;
    for (unsigned digit = 0; (digit = static_cast<unsigned char>(*text) - 0x30u) < 10u; ++text) {
        value = (value << 3) + (value << 1) + digit; // no multiplication call on small cores
    }
    return negative ? 0 - value : value;
}

uint32_t Clamp(int32_t value, uint32_t low, uint32_t high) {
    if (value < static_cast<int32_t>(low)) {
        return low;
    }
    return static_cast<uint32_t>(value) > high ? high : static_cast<uint32_t>(value);
}

// The 16-bit and 8-bit channels of a sample, after its words.
VARTAP_OUT_OF_LINE void CopyNarrow(const VartapRecorder *r, void *to) {
    const void *const *from = r->source + r->words;
    auto *half = static_cast<Half *>(to);
    for (const void *const *end = r->source + r->halves; from != end;) {
        *half++ = *static_cast<const Half *>(*from++);
    }
    auto *byte = reinterpret_cast<uint8_t *>(half);
    for (const void *const *end = r->source + r->sources; from != end;) {
        *byte++ = *static_cast<const uint8_t *>(*from++);
    }
}

// Takes the settings and starts a capture with id `request` (0: stops).
VARTAP_OUT_OF_LINE void Arm(VartapRecorder *r, int32_t request) {
    r->id = request;
    if (request == 0 || r->channels == 0) {
        Publish(&r->state, VARTAP_RECORDER_IDLE);
        return;
    }
    const auto capacity = static_cast<uint32_t>(r->capacity);
    const uint32_t length = r->samples <= 0 ? capacity : Clamp(r->samples, 1, capacity);
    r->length = static_cast<int32_t>(length);
    const uint32_t pre = Clamp(r->pre, 0, length - 1);
    r->left = static_cast<int32_t>(length - pre);
    // Which moves fire, as bits indexed by 2 * (previous below the level) + (this one below it):
    // RISING 2 (below, then not), FALLING 1, EITHER both; AT_ONCE every move.
    const uint32_t edge = static_cast<uint32_t>(r->edge) & 3u;
    static constexpr uint8_t kFires[] = {0xF, 1u << 2, 1u << 1, 1u << 2 | 1u << 1};
    r->fires = kFires[edge];
    // An edge needs a sample before it.
    r->fill = pre == 0 && edge != VARTAP_RECORDER_AT_ONCE ? 1 : pre;
    const uint32_t channel = Clamp(r->trigger, 0, r->channels - 1);
    uint32_t at = 0;
    for (uint32_t c = 0; c < channel; ++c) {
        at += WidthOf(r->code[c]);
    }
    r->triggerAt = at;
    const uint8_t kind = KindOf(r->code[channel]);
    const uint32_t width = kind & kWidthMask;
    r->triggerWidth = width;
    r->floatFlip = (kind & kFloating) != 0 ? 0xFFFFFFFFu : 0u;
    r->signFlip = (kind & (kSigned | kFloating)) != 0 ? 0x80000000u : 0u;
    // The level as the channel would store it, then keyed as its samples are.
    union {
        uint64_t all;
        uint32_t word;
        uint16_t half;
        uint8_t byte;
    } level;
    const uint64_t bits = ParseLevel(r->level);
    switch (width) {
    case 1:
        level.byte = static_cast<uint8_t>(bits);
        break;
    case 2:
        level.half = static_cast<uint16_t>(bits);
        break;
    case 4:
        level.word = static_cast<uint32_t>(bits);
        break;
    default:
        level.all = bits;
    }
    r->levelKey = KeyAt(r, reinterpret_cast<const uint8_t *>(&level));
    r->next = r->buffer;
    r->end = r->buffer + static_cast<size_t>(length) * r->frameBytes;
    Publish(&r->state, VARTAP_RECORDER_ARMED);
}

// Where byte `at` of the capture as the peer reads it (every value little-endian) is in the
// frames as they were written, from the oldest.
uint32_t LittleEndianOffset(const VartapRecorder *r, uint32_t at) {
    if (!kBigEndian) {
        return at;
    }
    const uint32_t inFrame = at % r->frameBytes;
    uint32_t base = 0;
    for (uint32_t c = 0; c < r->channels; ++c) {
        const uint32_t width = WidthOf(r->code[c]);
        if (inFrame < base + width) {
            return at - inFrame + base + (width - 1 - (inFrame - base));
        }
        base += width;
    }
    return at; // padding
}

// Writes the decimal text of `value` at `out`; returns the end.
char *PutNumber(char *out, uint32_t value) {
    char digits[10];
    unsigned n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (n != 0) {
        *out++ = digits[--n];
    }
    return out;
}

// The recorder's rows: where each points in the record and its type code.
struct RowSpec {
    const char *name;
    uint8_t offset;
    uint8_t type;
};
#define VARTAP_RECORDER_ROW(name, field, type)                                                     \
    { name, static_cast<uint8_t>(offsetof(VartapRecorder, field)), type }
constexpr uint8_t kWritable = VarInt32;
constexpr uint8_t kReadOnly = VarInt32 | VarReadOnly;
const RowSpec kRows[] = {
    VARTAP_RECORDER_ROW("rec.arm", armRequest, kWritable),
    VARTAP_RECORDER_ROW("rec.state", state, kReadOnly),
    VARTAP_RECORDER_ROW("rec.id", id, kReadOnly),
    VARTAP_RECORDER_ROW("rec.left", left, kReadOnly),
    VARTAP_RECORDER_ROW("rec.length", length, kReadOnly),
    VARTAP_RECORDER_ROW("rec.trigger", trigger, kWritable),
    VARTAP_RECORDER_ROW("rec.edge", edge, kWritable),
    VARTAP_RECORDER_ROW("rec.level", level, VarString),
    VARTAP_RECORDER_ROW("rec.pre", pre, kWritable),
    VARTAP_RECORDER_ROW("rec.samples", samples, kWritable),
    VARTAP_RECORDER_ROW("rec.capacity", capacity, kReadOnly),
    VARTAP_RECORDER_ROW("rec.period", period, kReadOnly),
    VARTAP_RECORDER_ROW("rec.types", types, VarString | VarReadOnly),
    VARTAP_RECORDER_ROW("rec.at", cursor, kWritable),
};
#undef VARTAP_RECORDER_ROW
static_assert(offsetof(VartapRecorder, types) < 256, "the rows' variables come first");
// The channels' rows, eight bytes apart.
constexpr char kChannelNames[] =
    "rec.ch0\0rec.ch1\0rec.ch2\0rec.ch3\0rec.ch4\0rec.ch5\0rec.ch6\0rec.ch7";

} // namespace

extern "C" {

uint8_t VartapRecorderInit(VartapRecorder *r, void *buffer, uint32_t bytes,
                           uint32_t periodNanoseconds) {
    r->buffer = nullptr;
    r->channels = r->words = r->halves = r->sources = r->narrow = r->frameBytes = 0;
    r->next = r->end = nullptr;
    r->state = VARTAP_RECORDER_IDLE;
    r->id = r->armRequest = 0;
    r->left = r->length = r->capacity = 0;
    r->trigger = r->edge = r->pre = r->samples = r->cursor = 0;
    r->level[0] = r->types[0] = r->chunk[0] = '\0';
    if (buffer == nullptr || (reinterpret_cast<uintptr_t>(buffer) & 3u) != 0 ||
        periodNanoseconds == 0 || periodNanoseconds > 0x7FFFFFFFu) {
        return 0;
    }
    r->buffer = static_cast<uint8_t *>(buffer);
    r->bufferBytes = bytes;
    r->period = static_cast<int32_t>(periodNanoseconds);
    return 1;
}

uint8_t VartapRecorderAddChannel(VartapRecorder *r, const VariableEntry *row) {
    const unsigned code = row->type & VARTAP_TYPE_CODE_MASK;
    const uint32_t width = WidthOf(code);
    const uint32_t c = r->channels;
    if (r->buffer == nullptr || c == VARTAP_RECORDER_MAX_CHANNELS || width == 0 ||
        (c != 0 && width > WidthOf(r->code[c - 1]))) {
        return 0;
    }
    const uint32_t widest = c == 0 ? width : WidthOf(r->code[0]);
    uint32_t bytes = width;
    for (uint32_t k = 0; k < c; ++k) {
        bytes += WidthOf(r->code[k]);
    }
    const uint32_t align = widest >= 4 ? 4u : (widest >= 2 ? 2u : 1u);
    const uint32_t frame = (bytes + align - 1) & ~(align - 1);
    if (frame > r->bufferBytes) {
        return 0;
    }
    r->name[c] = row->name;
    r->code[c] = static_cast<uint8_t>(code);
    r->channels = c + 1;
    // A 64-bit variable is copied as its two words.
    const auto *from = static_cast<const uint8_t *>(row->value.data);
    uint32_t n = r->sources;
    r->source[n++] = from;
    if (width == 8) {
        r->source[n++] = from + 4;
    }
    r->sources = n;
    r->narrow = width < 4 ? 1u : 0u;
    r->words = width >= 4 ? n : r->words;
    r->halves = width >= 2 ? n : r->halves;
    r->frameBytes = frame;
    r->capacity = static_cast<int32_t>(r->bufferBytes / frame);
    return 1;
}

uint8_t VartapRecorderRows(VartapRecorder *r, VariableEntry *rows, const char *(*chunk)(void)) {
    char *types = r->types;
    for (uint32_t c = 0; c < r->channels; ++c) {
        types = PutNumber(types, r->code[c]);
        *types++ = ',';
    }
    types[r->channels == 0 ? 0 : -1] = '\0';
    VariableEntry *row = rows;
    for (const RowSpec &spec : kRows) {
        const bool writable = (spec.type & VarReadOnly) == 0;
        *row++ = {spec.name, reinterpret_cast<uint8_t *>(r) + spec.offset, spec.type,
                  static_cast<int8_t>(writable ? 1 : 0),
                  static_cast<uint8_t>(spec.type == VarString ? VARTAP_RECORDER_LEVEL_LENGTH : 0)};
    }
    *row++ = {"rec.data", chunk, VarTextFunction | VarReadOnly, 0, 0};
    for (uint32_t c = 0; c < r->channels; ++c) {
        *row++ = {kChannelNames + static_cast<size_t>(8) * c, const_cast<char *>(r->name[c]),
                  VarString | VarReadOnly, 0, 0};
    }
    return static_cast<uint8_t>(row - rows);
}

void VartapRecorderSample(VartapRecorder *r) {
    const int32_t request = Peek(&r->armRequest);
    if (request != r->id) {
        Arm(r, request);
    }
    const int32_t state = r->state;
    if (state != VARTAP_RECORDER_ARMED && state != VARTAP_RECORDER_TRIGGERED) {
        return;
    }
    uint8_t *const frame = r->next;
    const void *const *from = r->source;
    const void *const *const words = from + r->words;
    auto *word = reinterpret_cast<Word *>(frame);
    while (from != words) {
        *word++ = *static_cast<const Word *>(*from++);
    }
    if (r->narrow != 0) {
        CopyNarrow(r, word);
    }
    uint8_t *const next = frame + r->frameBytes;
    r->next = next == r->end ? r->buffer : next;
    if (state == VARTAP_RECORDER_ARMED) {
        const uint64_t key = KeyAt(r, frame + r->triggerAt);
        const uint64_t previous = r->previousKey;
        r->previousKey = key;
        if (r->fill != 0) { // one of the samples before the trigger
            --r->fill;
            return;
        }
        const uint32_t move = (previous < r->levelKey ? 2u : 0u) + (key < r->levelKey ? 1u : 0u);
        if (((r->fires >> move) & 1u) == 0) {
            return;
        }
    }
    const int32_t left = r->left - 1;
    __atomic_store_n(&r->left, left, __ATOMIC_RELAXED);
    if (left == 0) {
        Publish(&r->state, VARTAP_RECORDER_DONE);
    } else if (state == VARTAP_RECORDER_ARMED) {
        Publish(&r->state, VARTAP_RECORDER_TRIGGERED);
    }
}

const char *VartapRecorderChunk(VartapRecorder *r) {
    char *out = r->chunk;
    const auto index = static_cast<uint32_t>(r->cursor);
    // The capture cannot change while this runs: the sampler leaves DONE only for a new arm, and
    // a new arm is written by a request, in this context.
    if (Observe(&r->state) != VARTAP_RECORDER_DONE || r->armRequest != Peek(&r->id) ||
        index >= 10000000u) {
        out[0] = '-';
        out[1] = '\0';
        return out;
    }
    r->cursor = static_cast<int32_t>(index + 1);
    out = PutNumber(out, index);
    *out++ = ':';
    const auto total = static_cast<uint32_t>(r->end - r->buffer);
    uint32_t at = index * VARTAP_RECORDER_CHUNK_BYTES;
    const uint32_t end =
        total - at < VARTAP_RECORDER_CHUNK_BYTES ? total : at + VARTAP_RECORDER_CHUNK_BYTES;
    at = at < total ? at : end; // past the end: no bytes
    // The oldest frame is where the next one would have gone.
    const auto start = static_cast<uint32_t>(r->next - r->buffer);
    for (; at < end; at += 3) {
        uint32_t group = 0;
        for (uint32_t k = 0; k < 3; ++k) {
            group <<= 8;
            if (at + k < end) {
                const uint32_t from = start + LittleEndianOffset(r, at + k);
                group |= r->buffer[from >= total ? from - total : from];
            }
        }
        for (unsigned shift = 18;; shift -= 6) {
            *out++ = static_cast<char>('0' + ((group >> shift) & 0x3Fu));
            if (shift == 0) {
                break;
            }
        }
    }
    *out = '\0';
    return r->chunk;
}

} // extern "C"
