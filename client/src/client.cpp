// Requests with their own tags, each checked against its reply.
#include <unistd.h>

#include "vartap/client.h"

namespace vartap {

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)),
      counter_(static_cast<unsigned>(getpid()) % 9000u) {}

std::string Client::NextTag() {
    if (options_.tag) return *options_.tag;
    counter_ = (counter_ + 1) % 10000u;
    return std::to_string(counter_);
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
    const auto bytes = transport_->Exchange(frame, accept, options_.timeout, options_.retries);
    if (!bytes) return std::nullopt;
    if (replyBytes != nullptr) *replyBytes = *bytes;
    return ParseReply(*bytes, tag, command);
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
