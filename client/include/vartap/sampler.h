// Many Reads at a rate, or as fast as the link allows, each reply matched to its request by tag,
// timestamped and counted, with one-shot requests (a Write, a Call) sent among them; and the CSV
// recording of what came back. `vartap watch`, the dashboard and the bridge sample through it;
// single requests go through vartap::Device (vartap/device.h), and the exporter's scrapes through
// vartap::UdpPoller (vartap/poller.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vartap/client.h"
#include "vartap/device.h"

namespace vartap {

struct SamplerOptions {
    // Read round-robin, in this order; nothing else is ever read (a Read of a function entry
    // runs the function). Each must fit in a request with a two-character tag.
    std::vector<std::string> names;
    double rate = 1.0; // rounds a second (each name read `rate` times a second); > 0
    bool fast = false; // as fast as the link allows (ignores rate)
    int window = 16;   // Reads in flight over UDP, 1 to kMaxWindow; always 1 on a byte link
    std::chrono::milliseconds timeout{1000}; // how long a Read waits for its reply; > 0
    std::optional<uint64_t> count;           // rounds, then stop
    std::optional<double> duration;          // seconds, then stop
};

constexpr int kMaxWindow = 256;

struct Sample {
    enum class Outcome {
        Value,       // the device's value for the name
        Timeout,     // no reply within the timeout
        DeviceError, // E, INVALID or CHECKSUM_ERROR (see Sampler for the untagged ones)
        Corrupt,     // a reply with this Read's tag failed its checks (checksum, shape, letter)
    };
    size_t name; // index into SamplerOptions::names
    Outcome outcome;
    std::string value; // the value text as the device sent it (not escaped); or the device's
                       // message, or what was wrong
    // Seconds since the start (Sampler::StartTime), monotonic: the midpoint of the Read's send
    // and its reply's arrival. For a Timeout, when the Read was sent.
    double time;
    double roundTrip; // seconds from send to arrival; for a Timeout, the time waited
};

// "value", "timeout", "error", "corrupt": how a sample's outcome is named in JSON and on the page.
const char *OutcomeName(Sample::Outcome outcome);

struct NameStats {
    uint64_t samples = 0; // Value outcomes
    uint64_t timeouts = 0;
    uint64_t errors = 0; // DeviceError outcomes
    uint64_t corrupt = 0;
    // Between successive Value samples of the name, seconds, within 1% (0 before two samples).
    double intervalMedian = 0;
    double intervalP99 = 0;
};

struct SamplerStats {
    std::vector<NameStats> names; // in SamplerOptions::names order
    uint64_t sent = 0; // Reads sent (not one-shot requests); after a stop, the ones still in flight
                       // have no outcome
    uint64_t late = 0; // good replies to Reads that had already timed out
    uint64_t duplicate = 0; // good replies to Reads that had already been answered
    // Replies that answer no Read in flight: unknown or corrupted tags, replies that fail their
    // checks and answer no Read in flight, and INVALID or CHECKSUM_ERROR that could not be put
    // against one Read (see Sampler).
    uint64_t unmatched = 0;
    double elapsed = 0; // seconds since the start
    double rate = 0;    // Value samples a second, over `elapsed`
};

// The intervals of one name: a histogram of bins 1% wide from 1 microsecond to 10,000 seconds, so
// a long run keeps a fixed size. Quantile answers to within 1%.
class IntervalHistogram {
  public:
    void Add(double seconds);
    uint64_t Count() const { return count_; }
    // The smallest bin value with at least a fraction `q` (0 < q <= 1) of the intervals at or
    // below it (nearest rank); 0 when empty.
    double Quantile(double q) const;

  private:
    std::vector<uint64_t> bins_;
    uint64_t count_ = 0;
};

namespace detail {

// A first-in first-out queue that keeps its storage: pushing allocates only to grow, so a
// sampler in its steady state allocates nothing for it.
template <typename T> class RingQueue {
  public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // The i-th item from the front.
    const T &operator[](size_t i) const { return items_[(head_ + i) & (items_.size() - 1)]; }
    const T &front() const { return items_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) & (items_.size() - 1);
        --size_;
    }
    void push_back(const T &item) {
        if (size_ == items_.size()) Grow();
        items_[(head_ + size_) & (items_.size() - 1)] = item;
        ++size_;
    }

  private:
    void Grow() { // to a power of two, the items in order from 0
        std::vector<T> grown(items_.empty() ? 64 : items_.size() * 2);
        for (size_t i = 0; i < size_; ++i)
            grown[i] = (*this)[i];
        items_.swap(grown);
        head_ = 0;
    }
    std::vector<T> items_;
    size_t head_ = 0;
    size_t size_ = 0;
};

} // namespace detail

// Samples `options.names` over `transport`. Over UDP up to `window` Reads are in flight, each
// with its own two-character tag (tags are not reused while their Read is in flight, nor for a
// timeout after it timed out, so a late reply is known as late); a reply is taken only for the
// Read in flight with its tag, and only when its checksum, shape and letter answer a Read. On a
// byte link one Read at a time, one-character tags, and whatever is waiting is discarded before
// each send. The transport must outlive the Sampler and not be used by anyone else during Run:
// other requests go through Request, among the Reads.
//
// INVALID and CHECKSUM_ERROR carry no tag. One is put against a Read only when it is certain:
// of the Reads in flight when it came, every other one has since had its own tagged reply. If
// one of them times out first, nothing can be told: the error counts as unmatched and the Read
// as a timeout. A device that answers each request once makes this exact; an untagged error
// delayed past its own Read's timeout (or a copy of one) can be put against another Read's name,
// as an error, never as a value.
class Sampler {
  public:
    // Throws std::invalid_argument for options that cannot work (no names, a name that does not
    // fit in a request, rate <= 0, window outside 1..kMaxWindow, timeout <= 0). The start is now.
    Sampler(Transport &transport, SamplerOptions options);

    std::chrono::system_clock::time_point StartTime() const { return startWall_; }
    const SamplerOptions &Options() const { return options_; }

    // Runs in the caller's thread until count/duration is reached (the Reads in flight then get
    // their replies or time out), `keepGoing` returns false, or StopRequested() (the Reads in
    // flight are then left without an outcome). Calls onSample for every outcome, in the order
    // they are known. Returns normally on a stop; throws TransportError when the transport fails,
    // and NoDevice when nothing has ever answered and the address says no one is there.
    void Run(const std::function<void(const Sample &)> &onSample,
             const std::function<bool()> &keepGoing = {});

    // A consistent snapshot; may be called from another thread while Run goes on.
    SamplerStats Stats() const;

    // A one-shot request among the Reads, without pausing them: a Write ({"W", NAME, VALUE}), a
    // Read that runs a function entry once ({"R", NAME}), a Get ({"G", INDEX}). Thread-safe;
    // may be called before Run or while it goes on. Run sends it at its next turn, ahead of the
    // next Read and within the window (a wait of Run ends at the latest 50 ms after the call), with
    // a tag of the Reads' own; its reply must answer fields[0] as ParseReply checks it, and an
    // untagged INVALID or CHECKSUM_ERROR is put against it as against a Read. Each try waits
    // SamplerOptions::timeout; it is sent again as ResendRule(retries) says, each time with a
    // fresh tag. It makes no Sample and counts in no name's statistics (a late or duplicate reply
    // to it does count in `late` and `duplicate`).
    // The future holds the reply (Reply::bytes set), or nothing when every try timed out; or
    // Interrupted when Run ended first (stopped, or count/duration reached with the request
    // not yet sent): the request may or may not have reached the device. A request made after
    // Run ended holds Interrupted at once. Throws FrameError when the fields cannot be sent.
    std::future<std::optional<Reply>> Request(std::vector<std::string> fields, int retries = 0);

  private:
    enum class SlotState : uint8_t { Free, InFlight, Answered, TimedOut };
    struct OneShot {
        std::vector<std::string> fields;
        ResendRule resend;
        std::promise<std::optional<Reply>> promise;
    };
    struct Slot {
        SlotState state = SlotState::Free;
        size_t name = 0;
        std::unique_ptr<OneShot> oneShot; // InFlight: the one-shot request it carries, if any
        Clock::time_point sent;
        Clock::time_point until; // InFlight: its deadline; TimedOut: reusable after
        uint64_t serial = 0;     // which send of the slot; order_ holds it too
    };
    struct NameTotals {
        NameStats counts;
        IntervalHistogram intervals;
        std::optional<double> lastValue;
    };

    struct Untagged { // an INVALID or CHECKSUM_ERROR waiting to be put against a Read
        std::vector<std::pair<size_t, uint64_t>> candidates; // the Reads in flight when it came
        std::string message;
        Clock::time_point arrival;
        bool ambiguous = false; // a candidate timed out: it can no longer be put against one
    };

    std::string TagText(size_t slot) const;
    bool IsInFlight(const std::pair<size_t, uint64_t> &entry) const;
    void Settle(const std::function<void(const Sample &)> &onSample);
    std::optional<size_t> SlotOfTag(std::string_view tag) const;
    std::optional<size_t> FreeSlot(Clock::time_point now);
    void SendRead(size_t slot, size_t name, Clock::time_point &now);
    void SendOneShot(size_t slot, std::unique_ptr<OneShot> request, Clock::time_point &now);
    void Transmit(size_t slot, const std::string &frame, Clock::time_point &now);
    void FinishOneShot(size_t slot, std::optional<Reply> reply);
    std::unique_ptr<OneShot> NextOneShot();
    void EndOneShots();
    void ExpireDue(Clock::time_point now, const std::function<void(const Sample &)> &onSample);
    void HandleReply(const std::string &bytes, Clock::time_point arrival,
                     const std::function<void(const Sample &)> &onSample);
    void Release(size_t slot, bool timedOut, Clock::time_point now);
    void Resolve(size_t slot, Sample::Outcome outcome, std::string_view value,
                 Clock::time_point arrival, const std::function<void(const Sample &)> &onSample);
    void CountReply(uint64_t SamplerStats::*counter);
    double Seconds(Clock::time_point t) const;

    Transport &transport_;
    SamplerOptions options_;
    bool byteLink_;
    size_t tagWidth_;
    Clock::time_point start_;
    std::chrono::system_clock::time_point startWall_;
    std::vector<Slot> slots_;
    size_t nextSlot_ = 0;
    size_t inFlight_ = 0;
    // (slot, serial) of each Read sent, oldest first; entries of answered Reads are skipped.
    detail::RingQueue<std::pair<size_t, uint64_t>> order_;
    uint64_t serial_ = 0;
    std::vector<Untagged> untagged_;
    bool settling_ = false;
    bool heard_ = false; // the device has sent something
    // Kept for their capacity, so that a Read and its reply allocate nothing: the request being
    // sent, the reply being handled, the sample being reported; and each name's request after
    // its tag ("NUL R NUL name NUL").
    std::string frame_;
    std::string reply_;
    Sample sample_{};
    std::vector<std::string> bodies_;
    std::atomic<uint64_t> sent_{0}; // Reads sent (SamplerStats::sent), counted without the lock

    std::mutex oneShotMutex_;                     // guards queued_ and ended_
    std::deque<std::unique_ptr<OneShot>> queued_; // to send, first at the front
    bool ended_ = false;                          // Run has returned: nothing more is sent

    mutable std::mutex mutex_; // guards what Stats reads: totals_, stats_, end_
    std::vector<NameTotals> totals_;
    SamplerStats stats_;
    std::optional<Clock::time_point> end_;
};

// The recording could not be written (a full disk, a closed pipe).
class RecordingError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The CSV recording shared by `vartap watch --csv`, the dashboard and the Python package:
//
//     # vartap recording started 2026-12-21T14:30:00.123456Z from udp://127.0.0.1:10000
//     time_s,name,value,round_trip_s
//     0.000212,count,42,0.000051
//
// One row per Value sample, in the order they came: the time in seconds since the start and the
// round trip in seconds, both with 6 decimals; the name and the value through EscapeText (no raw
// control byte, no invalid UTF-8 in the file). A field holding a comma, a double quote or a
// leading or trailing space is quoted, its quotes doubled. Line ends are "\n".
class CsvRecorder {
  public:
    // Writes the two header lines. `names` are the sampler's, in its order. Throws
    // RecordingError when they cannot be written.
    CsvRecorder(std::ostream &out, const std::vector<std::string> &names,
                const std::string &address, std::chrono::system_clock::time_point start);
    // A row for a Value sample; other outcomes are not recorded. Throws RecordingError when the
    // stream has failed.
    void Record(const Sample &sample);
    // Adds a name after the start (a dashboard's watch changes while it records); its index
    // for Sample::name. A name already there keeps its index.
    size_t AddName(const std::string &name);
    // Throws RecordingError when what was written could not be written.
    void Flush();
    uint64_t Rows() const { return rows_; }

  private:
    std::ostream &out_;
    std::vector<std::string> raw_;   // the names as given
    std::vector<std::string> names_; // escaped and quoted once
    std::string row_;                // the row being written, kept for its capacity
    uint64_t rows_ = 0;
};

// `text` as one CSV field: quoted when it holds a comma, a double quote, a line break, or starts
// or ends with a space; inner quotes doubled.
std::string CsvField(const std::string &text);
// UTC with microseconds: "2026-12-21T14:30:00.123456Z".
std::string FormatUtc(std::chrono::system_clock::time_point t);

} // namespace vartap
