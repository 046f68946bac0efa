// vartap recorder: samples taken by the host's own periodic code (a timer interrupt, a control
// loop), kept in a buffer the host gives, with a trigger and the samples before it, and read by a
// peer through ordinary table rows. Nothing new on the wire: the rows are plain variables and one
// text function.
//
// Roles. The host sets the recorder up once (VartapRecorderInit, VartapRecorderAddChannel), puts
// its rows into the table (VartapRecorderRows), then calls VartapRecorderSample once per period
// from its periodic code. The requests that read and write the rows (ProcessPacket, FeedByte) run
// in the main loop. Single writer: only VartapRecorderSample writes the capture and the state
// rows; requests write only the settings, `rec.arm` and `rec.at`. No locks; VartapRecorderSample
// may interrupt a request at any instruction.
//
// A capture, as a peer makes one:
// 1. writes the settings: `rec.trigger` (channel index), `rec.edge` (VARTAP_RECORDER_AT_ONCE,
//    _RISING, _FALLING, _EITHER), `rec.level` (the level as decimal text, see below), `rec.pre`
//    (samples kept before the trigger) and `rec.samples` (the capture's length; 0 or more than
//    `rec.capacity` means `rec.capacity`);
// 2. writes a new capture id, not 0 and not the one in `rec.id`, to `rec.arm`. The next
//    VartapRecorderSample takes the settings, clears the capture, sets `rec.id` to that id,
//    `rec.length` to the capture's length and `rec.state` to VARTAP_RECORDER_ARMED. Writing 0
//    stops the recorder (VARTAP_RECORDER_IDLE, `rec.id` 0);
// 3. reads `rec.state` until VARTAP_RECORDER_DONE (`rec.left` counts down the samples still to
//    take once it is VARTAP_RECORDER_TRIGGERED), and checks that `rec.id` is its id;
// 4. writes 0 to `rec.at` and reads `rec.data` once per chunk; then reads `rec.state` and
//    `rec.id` again: when they changed, the capture was re-armed meanwhile and the chunks are not
//    one capture.
//
// Trigger. Evaluated once `rec.pre` samples are held before the current one, so a capture always
// has exactly `rec.pre` samples before its trigger sample and `rec.length` - `rec.pre` from it on.
// AT_ONCE triggers on the first sample it is evaluated on; RISING when the previous sample was
// below the level and this one is at or above it; FALLING when the previous one was at or above
// the level and this one is below it; EITHER on both. The comparison
// is the channel's own order (signed, unsigned or floating; a NaN compares above every number).
// The level is written as the decimal integer of the bits the channel stores: the number itself
// for integer channels, the IEEE bits (as an unsigned integer) for VarFloat and VarDouble ones.
//
// Data. The capture is `rec.length` frames, oldest first; a frame holds one sample of each
// channel in channel order, each little-endian at its own width (on every host), and is padded to a
// multiple of the smaller of 4 and its first (widest) channel's width. The host adds the channels
// widest first, so every sample is aligned; `rec.types` lists their type codes in order. Chunk k
// holds the bytes [k * VARTAP_RECORDER_CHUNK_BYTES, (k + 1) * VARTAP_RECORDER_CHUNK_BYTES) of the
// capture: a Read of `rec.data` answers chunk `rec.at` as "k:" followed by its bytes in groups of
// three, each group as four characters of 6 bits (most significant first, the character's code
// minus '0'), the last group padded with zero bytes, and adds 1 to `rec.at`; past the end the
// text is "k:" alone. The text is "-" and `rec.at` stays when no finished capture can be read
// (not done, or a new arm waiting). So a lost reply shows as a missing k and a repeated one as a
// k seen twice.
//
// Compiles as C11 and as C++. No allocation, no C library, no locks.
#ifndef VARTAP_RECORDER_H
#define VARTAP_RECORDER_H

#include <stdint.h>

#include "vartap/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARTAP_RECORDER_MAX_CHANNELS 8
// Bytes of the capture one `rec.data` Read carries: 24 characters of data after the chunk
// number, so a chunk number below 10,000,000 fits a reply with a two-character tag.
#define VARTAP_RECORDER_CHUNK_BYTES 18
// Rows VartapRecorderRows writes at most: 15 and one per channel.
#define VARTAP_RECORDER_MAX_ROWS (15 + VARTAP_RECORDER_MAX_CHANNELS)
// The longest `rec.level` text: "-9223372036854775808".
#define VARTAP_RECORDER_LEVEL_LENGTH 20

// `rec.state`.
enum VartapRecorderState {
    VARTAP_RECORDER_IDLE = 0,      // stopped; nothing to read
    VARTAP_RECORDER_ARMED = 1,     // sampling, waiting for the trigger
    VARTAP_RECORDER_TRIGGERED = 2, // sampling the samples after the trigger
    VARTAP_RECORDER_DONE = 3       // the capture is complete and stays until the next arm
};

// `rec.edge`.
enum VartapRecorderEdge {
    VARTAP_RECORDER_AT_ONCE = 0,
    VARTAP_RECORDER_RISING = 1,
    VARTAP_RECORDER_FALLING = 2,
    VARTAP_RECORDER_EITHER = 3
};

// One recorder. Plain data, owned by the host, set up by VartapRecorderInit; the fields are the
// rows' variables (named in the comments) and the recorder's own, and are not for the host to
// write. The `rec.*` variables are 32-bit, read and written whole.
typedef struct VartapRecorder {
    // The rows' variables first. Written by requests, read by VartapRecorderSample at the arm:
    int32_t armRequest;                           // rec.arm
    int32_t trigger;                              // rec.trigger
    int32_t edge;                                 // rec.edge
    int32_t pre;                                  // rec.pre
    int32_t samples;                              // rec.samples
    int32_t cursor;                               // rec.at (requests only)
    char level[VARTAP_RECORDER_LEVEL_LENGTH + 1]; // rec.level
    // Written by VartapRecorderSample only:
    int32_t state;  // rec.state
    int32_t id;     // rec.id
    int32_t left;   // rec.left: samples still to take from the trigger on
    int32_t length; // rec.length: frames in this capture
    // Set up by the host's calls:
    int32_t capacity;                             // rec.capacity: frames the buffer holds
    int32_t period;                               // rec.period: nanoseconds between two samples
    char types[4 * VARTAP_RECORDER_MAX_CHANNELS]; // rec.types: "14,4,2", in channel order
    // The recorder's own.
    uint8_t *buffer, *next, *end; // the capture's frames, the next one to write, their end
    uint32_t fill, fires, triggerAt, triggerWidth, signFlip, floatFlip;
    uint64_t levelKey, previousKey;
    uint32_t bufferBytes, frameBytes, channels;
    // What each sample copies: `words` 32-bit words (a 64-bit variable gives two), up to `halves`
    // 16-bit ones, up to `sources` bytes.
    uint32_t words, halves, sources, narrow;
    const void *source[2 * VARTAP_RECORDER_MAX_CHANNELS];
    const char *name[VARTAP_RECORDER_MAX_CHANNELS];
    uint8_t code[VARTAP_RECORDER_MAX_CHANNELS]; // type codes, without the read-only mark
    char chunk[VARTAP_MAX_VALUE + 1];           // the last rec.data text
} VartapRecorder;

// Sets the recorder up over `buffer`: `bytes` bytes, 4-byte aligned, owned by the host and valid
// for as long as the recorder is used; `periodNanoseconds` is the time between two calls of
// VartapRecorderSample, as the host arranges it (1 to 2,147,483,647). The recorder is idle with no
// channel. Returns 1, or 0 (and leaves it unusable) for a NULL or misaligned buffer or a period
// out of range.
uint8_t VartapRecorderInit(VartapRecorder *recorder, void *buffer, uint32_t bytes,
                           uint32_t periodNanoseconds);

// Adds the variable of the table row `row` as the next channel, read through `row->value.data` at
// every sample; the row and its name must stay valid. Add the channels widest first: 64-bit
// variables, then 32-bit, 16-bit and 8-bit ones. Returns 1, or 0 (adding nothing) when
// VARTAP_RECORDER_MAX_CHANNELS are there, when the row is no number (the codes of booleans,
// signed, unsigned and floating variables of 8 to 64 bits are), when it is wider than the channel
// before it, or when no frame would fit the buffer. Call before VartapRecorderRows and before
// sampling.
uint8_t VartapRecorderAddChannel(VartapRecorder *recorder, const VariableEntry *row);

// Writes the recorder's rows into rows[0 ..) and returns how many (at most
// VARTAP_RECORDER_MAX_ROWS): rec.arm, rec.state, rec.id, rec.left, rec.length, rec.trigger,
// rec.edge, rec.level, rec.pre, rec.samples, rec.capacity, rec.period, rec.types, rec.at, rec.data
// and rec.ch0 ... (each channel's name). `chunk` is the host's function behind rec.data, which
// calls VartapRecorderChunk for this recorder (a text function takes no argument):
//     static const char *RecorderChunk(void) { return VartapRecorderChunk(&recorder); }
// The rows point into `recorder`; one recorder per table, as the names are fixed.
uint8_t VartapRecorderRows(VartapRecorder *recorder, VariableEntry *rows,
                           const char *(*chunk)(void));

// Takes one sample: call once per period from the host's periodic code, interrupt context
// allowed. Applies a new `rec.arm`, then, while armed or triggered, copies every channel into the
// capture and checks the trigger. Constant time apart from the arm; never blocks.
void VartapRecorderSample(VartapRecorder *recorder);

// The text of the next `rec.data` Read (see Data above), in `recorder->chunk`; call it from the
// request's context (the main loop), never from VartapRecorderSample's.
const char *VartapRecorderChunk(VartapRecorder *recorder);

#ifdef __cplusplus
}
#endif

#endif
