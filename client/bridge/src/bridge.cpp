// The bridge at run time: one MQTT connection (libmosquitto, its network loop on a thread of
// ours so that a reconnect carries the session's properties), and one worker thread a device that
// samples it and carries out its commands over the same link.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fnmatch.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include "vartap/bridge.h"
#include "vartap/device.h"
#include "vartap/engine.h"
#include "vartap/json_file.h"
#include "vartap/sampler.h"

namespace vartap::bridge {
namespace {

using nlohmann::json;
using std::chrono::duration;
using SteadyTime = Clock::time_point;

// Each device has its own queue of this size: with 64 commands waiting, the next one is answered
// with a refusal at once. The network thread fills the queue and must not block, so a device that
// stays away cannot make it grow.
constexpr size_t kMostPendingCommands = 64;
// Counted for each device. When id 1025 is noted the oldest one is forgotten, and a command that
// carries that forgotten id would be accepted again.
constexpr size_t kRememberedIds = 1024;
// One hour, sent in the version 5 CONNECT. Without this property an MQTT 5 session ends with its
// connection, and the broker would forget the subscriptions and the QoS 1 and 2 messages held for
// this client during an outage.
constexpr int kSessionExpiryS = 3600;

std::mutex logMutex;

// One line: events on standard output, problems on standard error. Device text in it is already
// escaped.
void Say(std::ostream &out, const std::string &line) {
    // The network thread, the two threads of each device and the main thread all print, so the
    // lock keeps their lines from mixing, on standard output and standard error alike. The flush
    // shows a line at once when the output is a pipe.
    std::lock_guard<std::mutex> lock(logMutex);
    out << "vartap bridge: " << line << std::endl;
}
void Log(const std::string &line) { Say(std::cout, line); }
void Warn(const std::string &line) { Say(std::cerr, line); }

// Waits up to `seconds`, ending early on a stop.
void Pause(double seconds) {
    // Sleeps in steps of 20 ms and looks for a stop between them, so a back-off of 30 s does not
    // hold up the shutdown. The wait may overrun by about one step.
    const auto until = Clock::now() + duration<double>(seconds);
    while (!StopRequested() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Compact JSON on one line. Names and values come from devices and may hold bytes that are not
// UTF-8: the default handler would throw on them, while this one puts the replacement character in
// their place.
std::string Dump(const json &object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value as its JSON type: a number for a number entry, a Boolean for a VarBool, text otherwise
// ("nan", "inf" and "-inf" of a float too). An entry of unknown type is a number when its text is a
// decimal integer as devices write them.
void PutValue(json &object, const std::string &text, int type) {
    // A VarBool with any other text than these two matches neither number case below and is
    // published as text.
    if (type == VarBool && (text == "True" || text == "False")) {
        object["value"] = text == "True";
        return;
    }
    const bool integerType = type == VarInt8 || type == VarInt16 || type == VarInt32 ||
                             type == VarLong || type == VarUInt8 || type == VarUInt16 ||
                             type == VarUInt32 || type == VarInt64 || type == VarUInt64 ||
                             type == 0;
    // Checked before the JSON parser sees the text, so that device text such as "null", "true" or
    // "[1]" never becomes a value of another JSON type. "nan" and "inf" fail here as well, since
    // JSON has no such numbers, and end up as text.
    const bool decimal = !text.empty() && text.size() <= 24 &&
                         text.find_first_not_of("0123456789-.e") == std::string::npos;
    if ((integerType || type == VarFloat) && decimal) {
        const json number = json::parse(text, nullptr, false);
        // Passing the character check is not enough. "42" of a VarInt32 becomes the number 42;
        // "1.5" or "1e5" parse as floating point and stay text for an integer entry; "007" is not
        // valid JSON, so the parser returns a discarded value and the text is kept. For a VarFloat
        // both "3" and "0.1" become numbers.
        if (number.is_number() && (type == VarFloat || !number.is_number_float())) {
            object["value"] = number;
            return;
        }
    }
    PutDeviceText(object, "value", text);
}

// The MQTT connection.
class Mqtt {
  public:
    // Everything that shapes the CONNECT (protocol version, login, TLS, will) is set here, because
    // the library reads it when Loop connects. The configuration is kept by reference and must
    // outlive this object.
    explicit Mqtt(const Config &config) : config_(config) {
        mosquitto_lib_init();
        // The session is not a clean one, so the broker keeps it under the client id between
        // connections. The `this` pointer comes back as the `self` argument of the static
        // callbacks.
        mosq_ = mosquitto_new(config.broker.clientId.c_str(), false, this);
        if (mosq_ == nullptr) throw ConfigError("the MQTT client cannot be created");
        version_ = config.mqttVersion == 3 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, version_);
        // Needed because the workers and the counters thread publish on this handle while another
        // thread runs its loop, and the library did not start that loop itself.
        mosquitto_threaded_set(mosq_, true);
        if (!config.broker.username.empty())
            mosquitto_username_pw_set(
                mosq_, config.broker.username.c_str(),
                config.broker.password.empty() ? nullptr : config.broker.password.c_str());
        if (!config.broker.caFile.empty() &&
            mosquitto_tls_set(mosq_, config.broker.caFile.c_str(), nullptr, nullptr, nullptr,
                              nullptr) != MOSQ_ERR_SUCCESS)
            throw ConfigError("broker: 'ca_file' " + EscapeText(config.broker.caFile) +
                              " cannot be used for TLS");
        const std::string offline = "offline";
        // The broker publishes this will, retained, when the connection dies without a DISCONNECT.
        // An orderly disconnect discards the will, which is why Loop publishes the same message
        // itself before it leaves.
        mosquitto_will_set(mosq_, StatusTopic().c_str(), static_cast<int>(offline.size()),
                           offline.data(), 1, true);
        mosquitto_connect_v5_callback_set(mosq_, &Mqtt::OnConnect);
        mosquitto_disconnect_v5_callback_set(mosq_, &Mqtt::OnDisconnect);
        mosquitto_publish_v5_callback_set(mosq_, &Mqtt::OnPublish);
        mosquitto_message_v5_callback_set(mosq_, &Mqtt::OnMessage);
    }
    ~Mqtt() {
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }
    // The library holds a pointer to this object for its callbacks, so a copy would leave them
    // with the wrong one.
    Mqtt(const Mqtt &) = delete;
    Mqtt &operator=(const Mqtt &) = delete;

    // With the default prefix and client id this is "vartap/bridge/vartap-bridge/status". The
    // level "bridge" cannot clash with a device, since no device may have that name.
    std::string StatusTopic() const {
        return config_.prefix + "/bridge/" + EncodeLevel(config_.broker.clientId) + "/status";
    }

    // Queues one message. Values (qos 0) are dropped and counted when the broker is not there or
    // too much waits for it; retained state is published only while connected (every connect
    // publishes it again); with `keep`, a message (a command's result) waits in the library for
    // the next connection.
    bool Publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                 const mosquitto_property *properties = nullptr, bool keep = false) {
        // Returns true when the library has taken the message, not when the broker has it. Callers
        // use the result to decide whether a value counts as published. Called from several
        // threads, so the counters it touches are atomic.
        if (!connected_ && !keep) {
            if (qos == 0) ++dropped_;
            return false;
        }
        // Only values are limited by the queue; states and results are passed on however many
        // messages wait. The count covers messages of every QoS that the library has not yet
        // reported as sent.
        if (qos == 0 && Waiting() >= config_.queueLimit) {
            ++dropped_;
            return false;
        }
        int mid = 0;
        const int rc =
            mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), qos, retain, properties);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (qos == 0) ++dropped_;
            return false;
        }
        ++published_;
        // Taken only after the library call, because OnPublish locks the same mutex and may run
        // before that call returns.
        std::lock_guard<std::mutex> lock(waitingMutex_);
        // The network thread may have sent it already.
        if (early_.erase(mid) == 0) waiting_[mid] = qos;
        return true;
    }

    // The network loop, until a stop: connects (with a back-off of 0.5 s doubling to 30 s),
    // reconnects after a loss, then says goodbye. Returns 3 when the broker refused the login.
    int Loop() {
        double backoff = 0.5;
        bool linked = false;
        bool reported = false;
        while (!StopRequested() && refused_ == 0) {
            // `linked` means that the connection attempt was started, while connected_ means that
            // the broker accepted the login. Between the two, the loop below has to run so that
            // the broker's answer can arrive.
            if (!linked) {
                mosquitto_property *properties = nullptr;
                // Asked anew for each attempt, because Connected may have switched version_ to
                // 3.1.1, which has no properties.
                if (version_ == MQTT_PROTOCOL_V5)
                    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                                 kSessionExpiryS);
                const int rc = mosquitto_connect_bind_v5(
                    mosq_, config_.broker.host.c_str(), config_.broker.port,
                    config_.broker.keepAliveS, nullptr, properties);
                mosquitto_property_free_all(&properties);
                if (rc != MOSQ_ERR_SUCCESS) {
                    if (!reported)
                        Warn("cannot connect to the broker " + Where() + ": " + Reason(rc) +
                             "; retrying with a back-off");
                    reported = true;
                    Pause(backoff);
                    // The waits run 0.5, 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to 30.
                    backoff = std::min(backoff * 2, 30.0);
                    continue;
                }
                linked = true;
            }
            // Waits at most 100 ms for traffic, which also bounds how long a stop or a refused
            // login goes unnoticed while the link is quiet.
            const int rc = mosquitto_loop(mosq_, 100, 1);
            if (rc == MOSQ_ERR_SUCCESS) {
                // The back-off starts over only once the broker has accepted the login. A broker
                // that takes the TCP connection and then drops it would otherwise be tried every
                // half second, with a warning each time.
                if (connected_) {
                    backoff = 0.5;
                    reported = false;
                }
                continue;
            }
            linked = false;
            const bool wasConnected = connected_.exchange(false);
            if (!reported && refused_ == 0)
                Warn((wasConnected ? "lost the broker " : "cannot connect to the broker ") +
                     Where() + ": " + Reason(rc) + "; " +
                     (wasConnected ? "reconnecting" : "retrying with a back-off"));
            reported = true;
            Pause(backoff);
            backoff = std::min(backoff * 2, 30.0);
        }
        // Tested before the goodbye: after a refused login there is no session to publish through.
        if (refused_ != 0) return 3;
        // The order matters: the devices go offline first, then the bridge, then the loop gets up
        // to 20 rounds of 50 ms, about a second, to send what waits. Disconnecting earlier could
        // cut off the retained "offline" states, and the will does not replace them after an
        // orderly disconnect. The last round sends the DISCONNECT itself.
        if (connected_) {
            if (goodbye_) goodbye_();
            Publish(StatusTopic(), "offline", 1, true);
            for (int i = 0; i < 20 && Waiting() > 0; ++i)
                mosquitto_loop(mosq_, 50, 1);
            mosquitto_disconnect(mosq_);
            mosquitto_loop(mosq_, 50, 1);
        }
        return 0;
    }

    // Called by Connected on the network thread, after each accepted connection, so it has to cope
    // with being run again.
    std::function<void()> onConnected; // subscribe and publish the retained state
    std::function<void()> goodbye_;    // the last retained state before a stop
    std::function<void(const std::string &topic, const std::string &payload,
                       const mosquitto_property *properties)>
        onMessage;

    bool Connected() const { return connected_; }
    uint64_t Dropped() const { return dropped_; }
    uint64_t Published() const { return published_; }
    int Waiting() {
        std::lock_guard<std::mutex> lock(waitingMutex_);
        return static_cast<int>(waiting_.size());
    }
    bool SpeaksFive() const { return version_ == MQTT_PROTOCOL_V5; }
    void Subscribe(const std::string &topic) {
        // QoS 2 is the most the broker may use for a command; a message published with a lower QoS
        // arrives with that lower one. Repeats that this lets through are caught by the command id
        // in Worker::Enqueue, when there is one.
        mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), 2, 0, nullptr);
    }

  private:
    // The library's words for `rc`, without their full stop.
    static std::string Reason(int rc) {
        std::string text = EscapeText(mosquitto_strerror(rc));
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }

    std::string Where() const {
        return EscapeText(config_.broker.host) + ":" + std::to_string(config_.broker.port);
    }

    static void OnConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
        static_cast<Mqtt *>(self)->Connected(rc);
    }
    static void OnDisconnect(mosquitto *, void *self, int, const mosquitto_property *) {
        static_cast<Mqtt *>(self)->connected_ = false;
    }
    static void OnPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
        auto *mqtt = static_cast<Mqtt *>(self);
        std::lock_guard<std::mutex> lock(mqtt->waitingMutex_);
        // A message that Publish has not noted yet is remembered in early_, so that Publish does
        // not list it as waiting afterwards.
        if (mqtt->waiting_.erase(mid) == 0) mqtt->early_.insert(mid);
    }
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                          const mosquitto_property *properties) {
        auto *mqtt = static_cast<Mqtt *>(self);
        if (mqtt->onMessage && message->topic != nullptr)
            mqtt->onMessage(message->topic,
                            std::string(static_cast<const char *>(message->payload),
                                        static_cast<size_t>(std::max(message->payloadlen, 0))),
                            properties);
    }

    void Connected(int rc) {
        if (rc == 0) {
            {
                // Values that waited when the connection was lost went with it.
                std::lock_guard<std::mutex> lock(waitingMutex_);
                for (auto it = waiting_.begin(); it != waiting_.end();) {
                    // Messages with QoS 1 stay listed, since the library keeps them and sends them
                    // again on the new connection. The values removed here were counted as
                    // published when the library took them and now count as dropped too.
                    if (it->second == 0) {
                        ++dropped_;
                        it = waiting_.erase(it);
                    } else {
                        ++it;
                    }
                }
                early_.clear();
            }
            // Set before the calls below, because Publish turns away retained state while this is
            // false. Left until after them, neither the status nor the devices' descriptions would
            // reach the broker.
            connected_ = true;
            Log("connected to the broker " + Where() +
                (version_ == MQTT_PROTOCOL_V5 ? " (MQTT 5)" : " (MQTT 3.1.1)"));
            Publish(StatusTopic(), "online", 1, true);
            if (onConnected) onConnected();
            return;
        }
        // An MQTT 3.1.1 broker answers a version 5 CONNECT with "unacceptable protocol version".
        if (version_ == MQTT_PROTOCOL_V5 &&
            (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
            // The method returns without marking the login as refused, so Loop sees the broker
            // close the link and connects again with the new version. A second refusal of this
            // kind cannot come back here, as version_ is no longer 5.
            version_ = MQTT_PROTOCOL_V311;
            mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, version_);
            Log("the broker does not speak MQTT 5: using 3.1.1 (results on the result topics)");
            return;
        }
        // Codes 4 and 5 are the bad login and the missing authorisation of MQTT 3.1.1; the named
        // constants are their version 5 counterparts. Any other refusal leaves refused_ at 0, so
        // Loop goes on trying, as for a broker that is only busy.
        const bool login = rc == 4 || rc == 5 || rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
                           rc == MQTT_RC_NOT_AUTHORIZED;
        if (login) {
            refused_ = rc;
            Warn("the broker " + Where() +
                 " refused the login: " + EscapeText(mosquitto_reason_string(rc)));
        }
    }

    const Config &config_;
    mosquitto *mosq_ = nullptr;
    int version_;
    std::atomic<bool> connected_{false};
    std::mutex waitingMutex_;
    // Guarded by waitingMutex_, like early_. Its size is what Waiting reports and what the queue
    // limit is compared with.
    std::map<int, int> waiting_; // message id -> qos, until the library has sent it
    std::set<int> early_;        // sent before Publish noted it
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> published_{0};
    // The broker's refusal code, or 0 for none. Once it is set, Loop ends and the bridge exits
    // instead of repeating a login that was turned down.
    std::atomic<int> refused_{0};
};

// A command waiting for its device, with where its result goes.
struct Pending {
    Command command;
    std::string responseTopic;
    std::string correlation;
};

// One device: samples it, publishes what changed, carries out its commands between rounds.
class Worker {
  public:
    // The device name goes into the topic as it is, because a configured name is limited to
    // characters that form one topic level. The configuration, the device and the connection are
    // held by reference and must outlive the worker.
    Worker(const Config &config, const DeviceConfig &device, Mqtt &mqtt)
        : config_(config), device_(device), mqtt_(mqtt), base_(config.prefix + "/" + device.name) {}

    // Two threads share one queue. Run samples, and carries out commands itself while no Sampler
    // exists; CommandLoop takes over while one is running. The field sampler_, read and set under
    // mutex_, decides whose turn it is.
    void Start() {
        thread_ = std::thread([this] { Run(); });
        commandThread_ = std::thread([this] { CommandLoop(); });
    }
    // A stop must have been requested before, since both loops run until they see one. The
    // notification only shortens the waits they may be in.
    void Join() {
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (commandThread_.joinable()) commandThread_.join();
    }

    const DeviceConfig &Settings() const { return device_; }

    // From the network thread: queues `pending` unless the queue is full or its id was seen.
    void Enqueue(Pending pending) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The id is looked up before the room in the queue, so a repeat is reported as one
            // even when the queue is full.
            if (!pending.command.id.empty() && seenIds_.count(pending.command.id) != 0) {
                // Answer runs here with mutex_ held, so neither it nor anything it calls may lock
                // mutex_. The order is mutex_ first and then the connection's waitingMutex_; no
                // callback may take them the other way round.
                Answer(pending, false, "the command id was carried out already", {});
                return;
            }
            if (queue_.size() >= kMostPendingCommands) {
                Answer(pending, false, "too many commands waiting for the device", {});
                return;
            }
            // Noted on entering the queue, not after the command ran, so a repeat that arrives
            // while the first still waits is turned away too. A command refused for lack of room
            // is not noted, and its sender may try again with the same id.
            if (!pending.command.id.empty()) Remember(pending.command.id);
            queue_.push_back(std::move(pending));
            hasCommands_ = true;
        }
        // Both threads may be waiting on wake_ for different conditions, so waking just one could
        // pick the thread that has nothing to do.
        wake_.notify_all();
    }

    // What a command is checked against: the entry as the device listed it.
    EntryDescription InfoOf(const std::string &name) {
        // Returns a copy, because Describe may replace table_ on the worker thread as soon as the
        // lock is released. An unknown name gives a default description.
        std::lock_guard<std::mutex> lock(mutex_);
        const EntryDescription *entry = table_.Find(name);
        return entry != nullptr ? *entry : EntryDescription{};
    }
    std::optional<EntryProfile> ProfileOf(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        const EntryProfile *about = profile_ ? profile_->Find(name) : nullptr;
        return about != nullptr ? std::optional<EntryProfile>(*about) : std::nullopt;
    }
    bool Lists(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Until the table has been listed once, every name passes, because nothing is known yet to
        // refuse it by.
        return !listed_ || table_.Find(name) != nullptr;
    }

    // Retained state, again after every reconnect.
    void PublishRetained() {
        PublishDescription();
        mqtt_.Publish(base_ + "/availability", online_ ? "online" : "offline", 1, true);
    }
    void PublishDescription() {
        std::string description;
        std::vector<std::pair<std::string, std::string>> discovery;
        {
            // Copied under the lock and published after it, so that the queue is not held up while
            // the messages are handed to the library. Run on the network thread after a connect
            // and on the worker thread after a listing.
            std::lock_guard<std::mutex> lock(mutex_);
            description = description_;
            discovery = discovery_;
        }
        if (description.empty()) return;
        mqtt_.Publish(base_ + "/description", description, 1, true);
        for (const auto &message : discovery)
            mqtt_.Publish(message.first, message.second, 1, true);
    }
    void Goodbye() { mqtt_.Publish(base_ + "/availability", "offline", 1, true); }

    void PublishCounters() {
        json counters;
        // Read on the counters thread while the others count, so the fields are atomic. The late,
        // duplicate and unmatched figures are added by EndSampler, and so move when a Sampler ends
        // rather than during its run.
        counters["samples"] = samples_.load();
        counters["timeouts"] = timeouts_.load();
        counters["errors"] = errors_.load();
        counters["corrupt"] = corrupt_.load();
        counters["late"] = late_.load();
        counters["duplicate"] = duplicate_.load();
        counters["unmatched"] = unmatched_.load();
        counters["published"] = publishedValues_.load();
        counters["dropped"] = droppedValues_.load();
        counters["commands"] = commands_.load();
        counters["refused"] = refused_.load();
        counters["online"] = online_.load();
        mqtt_.Publish(base_ + "/counters", Dump(counters), 0, false);
    }

    // A refusal before the command reaches the queue (it never reaches the device).
    void Refuse(const Pending &pending, const std::string &why) {
        ++refused_;
        Answer(pending, false, why, {});
    }

  private:
    struct EntryState {
        std::string name;
        double interval = 0; // seconds between publishes, at least
        // The text last published, with a "v" before a value or an "e" before an error, and
        // nothing before the first publish. It changes only when Publish succeeded.
        std::optional<std::string> last;
        SteadyTime lastPublish{};
        int type = 0;
        std::optional<EntryProfile> profile;
    };

    void Remember(const std::string &id) {
        // The caller holds mutex_. The set answers the lookup and the deque keeps the order of
        // arrival; both must hold the same ids, or the eviction would remove the wrong one.
        seenIds_.insert(id);
        idOrder_.push_back(id);
        if (idOrder_.size() > kRememberedIds) {
            seenIds_.erase(idOrder_.front());
            idOrder_.pop_front();
        }
    }

    void Answer(const Pending &pending, bool ok, const std::string &error, const json &extra) {
        // `extra` may be a JSON null, which the first assignment by key turns into an object. What
        // it holds already, such as the value and the read-back, is sent with failures as well.
        json result = extra;
        result["ok"] = ok;
        result["device"] = device_.name;
        PutDeviceText(result, "entry", pending.command.topic.entry);
        result["command"] =
            pending.command.topic.verb == CommandTopic::Verb::Write ? "write" : "call";
        if (!pending.command.id.empty()) PutDeviceText(result, "id", pending.command.id);
        if (!ok) result["error"] = error;
        const std::string payload = Dump(result);
        if (!pending.responseTopic.empty()) {
            mosquitto_property *properties = nullptr;
            if (!pending.correlation.empty())
                mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                              pending.correlation.data(),
                                              static_cast<uint16_t>(pending.correlation.size()));
            // Kept for the next connection when the broker is away, because the command may
            // already have changed the device and its sender would otherwise never hear of it. The
            // cast above loses nothing: the correlation data was read with a 16-bit length.
            mqtt_.Publish(pending.responseTopic, payload, 1, false, properties, true);
            mosquitto_property_free_all(&properties);
        } else {
            mqtt_.Publish(base_ + "/result", payload, 1, false, nullptr, true);
        }
    }

    void SetOnline(bool online) {
        // The exchange lets a change through once and ignores repeats, so this can be called for
        // each sample. The state starts as offline, and a device that never answers causes no line
        // here.
        if (online_.exchange(online) == online) return;
        Log("device '" + device_.name + "' (" + EscapeText(device_.address.ToString()) + ") is " +
            (online ? "online" : "offline"));
        mqtt_.Publish(base_ + "/availability", online ? "online" : "offline", 1, true);
    }

    // Lists the table and works out what to sample. Returns false when the device did not answer.
    bool Describe(Device &device) {
        const DeviceDescription table = vartap::Describe(device);
        // Rows that the description refused still prove that the device answered. Only a listing
        // with neither entries nor such rows counts as silence.
        if (table.entries.empty() && table.refusedRows.empty()) return false;
        // The check works on this copy, which then serves the whole listing and is stored in
        // profile_, so each new listing starts again from the configured profile.
        std::optional<Profile> profile = device_.profile;
        if (profile)
            for (const std::string &line : CheckProfile(*profile, table))
                Warn(line);
        std::vector<std::string> names;
        std::set<std::string> chosen;
        for (const std::string &name : device_.entries) {
            if (table.Find(name) == nullptr) {
                Warn("device '" + device_.name + "' lists no entry '" + EscapeText(name) + "'");
                continue;
            }
            // An entry that is configured twice, or by name and by pattern, is sampled once.
            // `names` keeps the order, exact names before the pattern matches, and `chosen` finds
            // the repeats.
            if (chosen.insert(name).second) names.push_back(name);
        }
        // Patterns pick variables only: a Read of a function runs it. A device that does not say
        // what its entries are gives patterns nothing to pick.
        size_t skipped = 0;
        for (const std::string &pattern : device_.patterns)
            for (const EntryDescription &entry : table.entries)
                if (fnmatch(pattern.c_str(), entry.name.c_str(), 0) == 0 &&
                    chosen.count(entry.name) == 0) {
                    if (entry.IsValue()) {
                        chosen.insert(entry.name);
                        names.push_back(entry.name);
                    } else {
                        ++skipped;
                    }
                }
        // Said once in the life of the worker. The table is listed again after each link error,
        // and the line would otherwise return every time.
        if (skipped > 0 && !warnedUnknown_) {
            warnedUnknown_ = true;
            Log("device '" + device_.name + "': " + std::to_string(skipped) +
                (table.describesItself
                     ? " entries matched a pattern but are functions, so they are not read"
                     : " entries matched a pattern, but the device does not describe itself, so "
                       "they are not read (name them in 'entries' to read them)"));
        }
        json description;
        description["device"] = device_.name;
        description["address"] = device_.address.ToString();
        description["describes_itself"] = table.describesItself;
        if (table.fingerprint) description["fingerprint"] = *table.fingerprint;
        description["unlisted_rows"] = table.refusedRows.size();
        json entries = json::array();
        for (const EntryDescription &row : table.entries) {
            json entry;
            PutDeviceText(entry, "name", row.name);
            entry["topic"] = EncodeLevel(row.name);
            entry["code"] = row.code;
            entry["kind"] = KindName(row.kind);
            if (row.type != 0) entry["type"] = TypeName(row.type);
            if (row.type == VarString) entry["max_length"] = row.maxLength;
            if (const EntryProfile *about = profile ? profile->Find(row.name) : nullptr) {
                if (!about->unit.empty()) entry["unit"] = about->unit;
                if (about->Scales()) {
                    entry["scale"] = about->scale;
                    entry["offset"] = about->offset;
                }
                if (about->minimum) entry["minimum"] = *about->minimum;
                if (about->maximum) entry["maximum"] = *about->maximum;
                if (!about->labels.empty()) {
                    json labels = json::object();
                    for (const auto &label : about->labels)
                        labels[std::to_string(label.first)] = label.second;
                    entry["labels"] = labels;
                }
                if (!about->description.empty()) entry["description"] = about->description;
                if (!about->group.empty()) entry["group"] = about->group;
            }
            entry["sampled"] = chosen.count(row.name) != 0;
            // As Refusal decides it.
            entry["writable"] =
                row.kind != EntryKind::ReadOnly && !row.IsFunction() &&
                AllowingRule(device_.write, row.name, row.kind == EntryKind::Variable) != nullptr;
            entry["callable"] =
                !row.IsValue() && AllowingRule(device_.call, row.name, false) != nullptr;
            entries.push_back(entry);
        }
        description["entries"] = entries;
        {
            // The table, the profile and the texts made from them are replaced in one step, so the
            // network thread never checks a command against a new table with an old profile.
            std::lock_guard<std::mutex> lock(mutex_);
            table_ = table;
            profile_ = profile;
            listed_ = true;
            description_ = Dump(description);
            discovery_ = Discovery(names, profile ? &*profile : nullptr);
        }
        states_.clear();
        for (const std::string &name : names) {
            EntryState state;
            state.name = name;
            state.type = table.Find(name)->type;
            if (const EntryProfile *about = profile ? profile->Find(name) : nullptr)
                state.profile = *about;
            state.interval = 1.0 / RateOf(name);
            // Publishing at exactly the sampling rate must not skip every other sample.
            state.interval *= 0.8;
            states_.push_back(state);
        }
        // Availability first, then the description with the discovery messages. While the broker
        // is away both are turned down, and PublishRetained sends them after the connect.
        SetOnline(true);
        PublishDescription();
        return true;
    }

    // An entry's own rate: its name in `rates`, else the first pattern there that matches it
    // (a group), else the device's.
    double RateOf(const std::string &name) const {
        const auto exact = device_.rates.find(name);
        if (exact != device_.rates.end()) return exact->second;
        // The map is sorted by its text, and the first match wins whatever its length. With the
        // patterns "*" at 1 and "motor*" at 5, "motor1" gets 1, because '*' sorts before 'm'.
        for (const auto &rate : device_.rates)
            if (fnmatch(rate.first.c_str(), name.c_str(), 0) == 0) return rate.second;
        return device_.rate;
    }

    // Home Assistant discovery messages for the sampled entries (worker thread, under mutex_).
    std::vector<std::pair<std::string, std::string>>
    Discovery(const std::vector<std::string> &names, const Profile *profile) const {
        std::vector<std::pair<std::string, std::string>> messages;
        if (config_.homeAssistantPrefix.empty()) return messages;
        // Client id and device name together keep the ids apart when two bridges serve devices of
        // the same name.
        const std::string node = EncodeLevel(config_.broker.clientId) + "_" + device_.name;
        for (const std::string &name : names) {
            const std::string object = EncodeLevel(name);
            json discovery;
            discovery["name"] = IsUtf8(name) ? name : object;
            discovery["unique_id"] = node + "_" + object;
            discovery["state_topic"] = base_ + "/values/" + object;
            const EntryProfile *about = profile ? profile->Find(name) : nullptr;
            // Must agree with OnSample, which adds "scaled" to the payload under the same
            // condition. The raw number remains in "value".
            discovery["value_template"] =
                about && about->Scales() ? "{{ value_json.scaled }}" : "{{ value_json.value }}";
            if (about && !about->unit.empty()) discovery["unit_of_measurement"] = about->unit;
            discovery["availability"] = json::array(
                {json{{"topic", mqtt_.StatusTopic()}}, json{{"topic", base_ + "/availability"}}});
            // With "all", an entry is shown as available only while both the bridge and its device
            // are online.
            discovery["availability_mode"] = "all";
            discovery["device"] = {{"identifiers", json::array({node})},
                                   {"name", device_.name},
                                   {"via_device", EncodeLevel(config_.broker.clientId)}};
            messages.emplace_back(config_.homeAssistantPrefix + "/sensor/" + node + "/" + object +
                                      "/config",
                                  Dump(discovery));
        }
        return messages;
    }

    void OnSample(const Sample &sample, const Sampler &sampler) {
        if (sample.outcome == Sample::Outcome::Timeout) {
            ++timeouts_;
            // Counted over all entries of the device, not for each one, and any other outcome sets
            // it back to 0. With the default of 3, three timeouts in a row make it offline; later
            // ones change nothing, and sampling goes on, so one reply brings it back.
            if (++timeoutsInRow_ >= config_.offlineAfter) SetOnline(false);
            return;
        }
        timeoutsInRow_ = 0;
        SetOnline(true);
        // The name of a sample is its index in the options' names, which Run fills from states_ in
        // order. So states_ must not be reordered or resized while a Sampler runs.
        EntryState &state = states_[sample.name];
        const auto now = Clock::now();
        json payload;
        if (sample.outcome == Sample::Outcome::Value) {
            ++samples_;
            PutValue(payload, sample.value, state.type);
            // Text values such as "nan", and Booleans, are no JSON numbers and get neither scale
            // nor label. With a scale of 0.1 and an offset of -40, a raw 250 gives "scaled" -15.
            if (state.profile && payload.contains("value") && payload["value"].is_number()) {
                const double raw = payload["value"].get<double>();
                if (state.profile->Scales())
                    payload["scaled"] = raw * state.profile->scale + state.profile->offset;
                if (!state.profile->labels.empty() && payload["value"].is_number_integer()) {
                    const auto label =
                        state.profile->labels.find(payload["value"].get<long long>());
                    if (label != state.profile->labels.end()) payload["label"] = label->second;
                }
            }
            payload["quality"] = "good";
        } else {
            if (sample.outcome == Sample::Outcome::DeviceError)
                ++errors_;
            else
                ++corrupt_;
            PutDeviceText(payload, "error", sample.value);
            payload["quality"] =
                sample.outcome == Sample::Outcome::DeviceError ? "error" : "corrupt";
        }
        // The prefix keeps a value apart from an error with the same text: the value "x" is "vx"
        // and the error "x" is "ex", so going from one to the other counts as a change.
        const std::string key =
            (sample.outcome == Sample::Outcome::Value ? "v" : "e") + sample.value;
        const double since = duration<double>(now - state.lastPublish).count();
        const bool changed = !state.last || *state.last != key;
        // Two limits: nothing goes out before the interval is over, changed or not, and an
        // unchanged value waits for the keep-alive. With a rate of 1 and a keep-alive of 30, a
        // change goes out after at least 0.8 s and a steady value with the first sample at or
        // after 30 s.
        if (since < state.interval || (!changed && since < config_.keepAliveS)) return;
        const auto when =
            sampler.StartTime() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      duration<double>(sample.time));
        payload["time"] = FormatUtc(when);
        if (mqtt_.Publish(base_ + "/values/" + EncodeLevel(state.name), Dump(payload), 0,
                          config_.retainValues)) {
            ++publishedValues_;
            // Recorded only on success. After a dropped publish the old key and time remain, and
            // the next sample tries again.
            state.last = key;
            state.lastPublish = now;
        } else {
            ++droppedValues_;
        }
    }

    // Sends one request and waits for its reply: through the Device, or among the Sampler's Reads.
    using Ask = std::function<std::optional<Reply>(std::vector<std::string>)>;

    void Carry(const Ask &ask, const Pending &pending) {
        ++commands_;
        const Command &command = pending.command;
        const EntryDescription entry = InfoOf(command.topic.entry);
        json extra;
        try {
            if (command.topic.verb == CommandTopic::Verb::Call) {
                // A call is a Read of the function's name: reading it is what runs it. That is
                // also why a call is not repeated here when no answer comes.
                const auto reply = ask({"R", command.topic.entry});
                if (!reply) return Answer(pending, false, "the device did not answer", extra);
                if (reply->kind != ReplyKind::Value)
                    return Answer(pending, false,
                                  "the device answered " + EscapeText(reply->text.empty()
                                                                          ? KindName(reply->kind)
                                                                          : reply->text),
                                  extra);
                PutDeviceText(extra, "reply", reply->text);
                return Answer(pending, true, {}, extra);
            }
            std::string value = command.value;
            // "1" is sent as "True", and any text other than these two as "False". This relies on
            // Refusal having turned away text that is no Boolean before the command was queued.
            if (entry.type == VarBool) value = (value == "True" || value == "1") ? "True" : "False";
            PutDeviceText(extra, "value", value);
            const auto reply = ask({"W", command.topic.entry, value});
            if (!reply) return Answer(pending, false, "the device did not answer the write", extra);
            if (reply->kind != ReplyKind::Ack)
                return Answer(
                    pending, false,
                    "the device refused the write: " +
                        EscapeText(reply->text.empty() ? KindName(reply->kind) : reply->text),
                    extra);
            // An acknowledgement alone is not reported as success: the entry is read back and
            // compared under its type. Each failure from here on says that the write was made,
            // unlike those above.
            const auto back = ask({"R", command.topic.entry});
            if (!back || back->kind != ReplyKind::Value)
                return Answer(pending, false, "written, but the read-back got no value", extra);
            PutDeviceText(extra, "stored", back->text);
            if (!SameValue(entry, value, back->text))
                return Answer(pending, false,
                              "stored " + EscapeText(back->text) + ", not " + EscapeText(value),
                              extra);
            Answer(pending, true, {}, extra);
        } catch (const FrameError &error) {
            Answer(pending, false, std::string("cannot be sent: ") + error.what(), extra);
        } catch (const Interrupted &) {
            Answer(pending, false,
                   "the link to the device ended first: the command may or may not have reached "
                   "it",
                   extra);
        }
    }

    void CarryAll(Device &device) {
        for (;;) {
            Pending pending;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    hasCommands_ = false;
                    return;
                }
                // The command leaves the queue under the lock and is carried out without it. Carry
                // calls InfoOf, which locks mutex_ again, and a request may last as long as the
                // device's timeout.
                pending = std::move(queue_.front());
                queue_.pop_front();
            }
            Carry([&device](
                      const std::vector<std::string> &fields) { return device.Request(fields); },
                  pending);
        }
    }

    // While a Sampler runs, commands go out among its Reads, from this thread, so that the
    // sampling never pauses for them.
    void CommandLoop() {
        while (!StopRequested()) {
            Pending pending;
            std::shared_ptr<Sampler> sampler;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Commands that arrive while no Sampler runs are left for CarryAll. The limit of
                // 100 ms makes a stop noticed even when nobody notifies.
                wake_.wait_for(lock, std::chrono::milliseconds(100),
                               [this] { return (!queue_.empty() && sampler_) || StopRequested(); });
                if (queue_.empty() || !sampler_) continue;
                pending = std::move(queue_.front());
                queue_.pop_front();
                hasCommands_ = !queue_.empty();
                // This copy keeps the Sampler alive through the request, even if the worker thread
                // ends it and resets sampler_ meanwhile.
                sampler = sampler_;
            }
            Carry(
                [&sampler](std::vector<std::string> fields) {
                    // Waits for the reply before going on, so a write and its read-back stay in
                    // order and the device has one command at a time.
                    return sampler->Request(std::move(fields), 1).get();
                },
                pending);
        }
    }

    void EndSampler(const Sampler &sampler) {
        const SamplerStats stats = sampler.Stats();
        late_ += stats.late;
        duplicate_ += stats.duplicate;
        unmatched_ += stats.unmatched;
        std::lock_guard<std::mutex> lock(mutex_);
        // From here CommandLoop takes no further commands, and those left in the queue wait for
        // CarryAll on the worker thread.
        sampler_.reset();
    }

    void Run() {
        while (!StopRequested()) {
            try {
                // A new link for each pass: after a TransportError the Device is destroyed, and
                // the next round opens it and lists the table again, which may have changed
                // meanwhile.
                Device device(device_.address, DeviceOptions{device_.timeout, 1, std::nullopt});
                if (!Describe(device)) {
                    SetOnline(false);
                    Pause(1.0);
                    continue;
                }
                SetOnline(true);
                while (!StopRequested()) {
                    CarryAll(device);
                    // A device with nothing to sample still takes commands. No Sampler is started
                    // for it, so this thread carries them out, woken by Enqueue or after 200 ms.
                    if (states_.empty()) {
                        std::unique_lock<std::mutex> lock(mutex_);
                        wake_.wait_for(lock, std::chrono::milliseconds(200),
                                       [this] { return hasCommands_ || StopRequested(); });
                        continue;
                    }
                    SamplerOptions options;
                    for (const EntryState &state : states_)
                        options.names.push_back(state.name);
                    options.rate = device_.rate;
                    options.window = device_.window;
                    options.timeout = device_.timeout;
                    auto sampler = std::make_shared<Sampler>(device.transport(), options);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Handed over before Run starts, with the notification below, so that
                        // commands queued since CarryAll go out among the first Reads.
                        sampler_ = sampler;
                    }
                    wake_.notify_all();
                    try {
                        sampler->Run([&](const Sample &sample) { OnSample(sample, *sampler); });
                    } catch (...) {
                        // Needed on this path too: it saves the statistics of the broken run and
                        // stops CommandLoop from using a Sampler whose link has ended. The
                        // handlers below then decide between ending and a new link.
                        EndSampler(*sampler);
                        throw;
                    }
                    EndSampler(*sampler);
                }
            } catch (const Interrupted &) {
                return;
            } catch (const TransportError &error) {
                SetOnline(false);
                // The same text is not printed again on each retry, which comes about every second
                // while the device is away.
                if (lastError_ != error.what())
                    Warn("device '" + device_.name + "': " + EscapeText(error.what()));
                lastError_ = error.what();
                Pause(1.0);
            }
        }
    }

    const vartap::bridge::Config &config_;
    const DeviceConfig &device_;
    Mqtt &mqtt_;
    const std::string base_;
    std::thread thread_;
    std::thread commandThread_;

    // Also guards sampler_, table_, profile_, listed_ and discovery_.
    std::mutex mutex_; // guards the queue, the ids, infos_ and description_
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    std::atomic<bool> hasCommands_{false};
    std::shared_ptr<Sampler> sampler_; // while one runs
    std::set<std::string> seenIds_;
    std::deque<std::string> idOrder_;
    DeviceDescription table_;
    std::optional<Profile> profile_; // as checked against table_
    bool listed_ = false;
    std::string description_;
    std::vector<std::pair<std::string, std::string>> discovery_;

    // Rebuilt by Describe and used by OnSample without a lock, in step with the names given to the
    // running Sampler.
    std::vector<EntryState> states_; // the worker thread's own
    int timeoutsInRow_ = 0;
    bool warnedUnknown_ = false;
    std::string lastError_;
    std::atomic<bool> online_{false};
    std::atomic<uint64_t> samples_{0}, timeouts_{0}, errors_{0}, corrupt_{0}, late_{0},
        duplicate_{0}, unmatched_{0}, publishedValues_{0}, droppedValues_{0}, commands_{0},
        refused_{0};
};

} // namespace

int Run(const Config &config) {
    // Declared before the workers, so it is destroyed after them; they publish through it until
    // they have been joined.
    Mqtt mqtt(config);
    std::vector<std::unique_ptr<Worker>> workers;
    std::map<std::string, Worker *> byName;
    for (const DeviceConfig &device : config.devices) {
        workers.push_back(std::make_unique<Worker>(config, device, mqtt));
        byName[device.name] = workers.back().get();
    }
    mqtt.onConnected = [&] {
        // One '+' is enough for the entry, because EncodeLevel escapes '/' and so any name fits in
        // a single level.
        mqtt.Subscribe(config.prefix + "/+/set/+");
        mqtt.Subscribe(config.prefix + "/+/call/+");
        for (auto &worker : workers)
            worker->PublishRetained();
    };
    mqtt.goodbye_ = [&] {
        for (auto &worker : workers)
            worker->Goodbye();
    };
    // Runs on the network thread and therefore never waits for a device: it parses, checks and
    // queues, and the answer comes later from the worker. Each refusal is answered with the
    // reason.
    mqtt.onMessage = [&](const std::string &topic, const std::string &payload,
                         const mosquitto_property *properties) {
        const auto parsed = ParseCommandTopic(config.prefix, topic);
        if (!parsed) return;
        const auto found = byName.find(parsed->device);
        if (found == byName.end()) return; // another bridge's device
        Worker &worker = *found->second;
        Pending pending;
        pending.command.topic = *parsed;
        char *response = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response,
                                           false) != nullptr &&
            response != nullptr) {
            pending.responseTopic = response;
            // The library allocates the string and the data below, and the caller has to free
            // them. Without a response topic the correlation data is not read, as Answer uses it
            // only together with one.
            free(response);
            void *data = nullptr;
            uint16_t length = 0;
            if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data,
                                               &length, false) != nullptr &&
                data != nullptr) {
                pending.correlation.assign(static_cast<const char *>(data), length);
                free(data);
            }
        }
        try {
            pending.command = ParseCommand(*parsed, payload);
        } catch (const ConfigError &error) {
            // The result still carries the id, when there is one to find.
            const json object = json::parse(payload, nullptr, false);
            // Text that is no JSON gives a discarded value, which is not an object, and the result
            // goes out without an id. A longer id is cut to the 128 bytes that a command may
            // carry.
            if (object.is_object() && object.contains("id") && object["id"].is_string())
                pending.command.id = object["id"].get<std::string>().substr(0, 128);
            return worker.Refuse(pending, error.what());
        }
        if (!worker.Lists(parsed->entry))
            return worker.Refuse(pending,
                                 "the device lists no entry '" + EscapeText(parsed->entry) + "'");
        const auto profile = worker.ProfileOf(parsed->entry);
        if (auto why = Refusal(worker.Settings(), pending.command, worker.InfoOf(parsed->entry),
                               profile ? &*profile : nullptr))
            return worker.Refuse(pending, *why);
        // Queued last, when the entry, the allow-list and the range have been checked; the worker
        // does not repeat these checks.
        worker.Enqueue(std::move(pending));
    };

    for (auto &worker : workers)
        worker->Start();
    std::atomic<bool> done{false};
    std::thread counters([&] {
        auto next = Clock::now() + duration<double>(config.countersS);
        while (!done) {
            // Short steps rather than one long sleep, so that `done` is seen within about 50 ms.
            // Adding the period to `next` instead of to the present time keeps the rhythm from
            // drifting.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Clock::now() < next) continue;
            next += std::chrono::duration_cast<Clock::duration>(duration<double>(config.countersS));
            if (!mqtt.Connected()) continue;
            json bridge;
            bridge["published"] = mqtt.Published();
            bridge["dropped"] = mqtt.Dropped();
            bridge["waiting"] = mqtt.Waiting();
            mqtt.Publish(config.prefix + "/bridge/" + EncodeLevel(config.broker.clientId) +
                             "/counters",
                         Dump(bridge), 0, false);
            for (auto &worker : workers)
                worker->PublishCounters();
        }
    });
    const int status = mqtt.Loop();
    // After a refused login nobody has asked for a stop, and the workers end only on one. Without
    // this the joins below would wait for ever.
    if (status != 0) RequestStop();
    for (auto &worker : workers)
        worker->Join();
    done = true;
    counters.join();
    return status;
}

} // namespace vartap::bridge
