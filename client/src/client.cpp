// Requests with their own tags, each checked against its reply.
#include <unistd.h>

#include "vartap/client.h"

namespace vartap {
namespace {

// One character per tag: every byte of tag is a byte less for the reply, so the longest value a
// Read can bring back does not depend on which tag the request happened to get.
constexpr char kTags[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kTagCount = sizeof kTags - 1;

} // namespace

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : owned_(std::move(transport)), transport_(owned_.get()), options_(std::move(options)),
      // Two tools sharing a line start at different tags, so each tends to ignore the other's.
      counter_(static_cast<unsigned>(getpid()) % kTagCount) {}

Client::Client(Transport &transport, ClientOptions options)
    : transport_(&transport), options_(std::move(options)),
      counter_(static_cast<unsigned>(getpid()) % kTagCount) {}

std::string Client::NextTag() {
    if (options_.tag) return *options_.tag;
    counter_ = (counter_ + 1) % kTagCount;
    return std::string(1, kTags[counter_]);
}

std::optional<Reply> Client::Send(const std::vector<std::string> &fields, bool expectCommand,
                                  std::string *replyBytes) {
    const std::string tag = NextTag();
    const std::string frame = BuildRequest(tag, fields);
    const std::string command = expectCommand ? fields.at(0) : "";
    // Replies to other requests (another peer's, or a late one of ours) are not this one's answer.
    auto accept = [&](const std::string &bytes) {
        return ParseReply(bytes, tag, command).kind != ReplyKind::ForeignTag;
    };
    bool resentAfterChecksumError = false;
    for (int attempt = 0;; ++attempt) {
        const auto bytes = Exchange(*transport_, frame, accept, options_.timeout, 0);
        if (!bytes) {
            if (attempt < options_.retries) continue;
            return std::nullopt;
        }
        Reply reply = ParseReply(*bytes, tag, command);
        // CHECKSUM_ERROR means the device changed nothing: the request was damaged on the way
        // (line noise), so sending it again is safe. Once is enough to get past a burst.
        if (reply.kind == ReplyKind::ChecksumError && !resentAfterChecksumError &&
            attempt < options_.retries) {
            resentAfterChecksumError = true;
            continue;
        }
        reply.bytes = *bytes;
        if (replyBytes != nullptr) *replyBytes = *bytes;
        return reply;
    }
}

std::optional<Reply> Client::Get(int index) {
    return Send({"G", std::to_string(index)}, true, nullptr);
}

std::optional<Reply> Client::Read(const std::string &name) {
    return Send({"R", name}, true, nullptr);
}

std::optional<Reply> Client::Write(const std::string &name, const std::string &value) {
    return Send({"W", name, value}, true, nullptr);
}

std::optional<Reply> Client::Raw(const std::vector<std::string> &fields, std::string *replyBytes) {
    return Send(fields, false, replyBytes);
}

} // namespace vartap
