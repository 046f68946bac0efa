// Request tags: the one alphabet every request of the library takes its tags from, in one order.
// A tag is what a reply repeats so that it is known as the answer to its request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vartap {

// 0-9, A-Z, a-z in that order: 62 characters, each a printable byte that needs no escaping.
inline constexpr char kTagAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr size_t kTagSymbols = sizeof kTagAlphabet - 1;

// The tag of `number` in `width` characters (1 to 4), most significant first: the inverse of
// TagNumber. `number` must be below 62^width.
std::string TagText(size_t number, size_t width);
// TagText's characters appended to `out` (which then allocates only to grow).
void AppendTag(std::string &out, size_t number, size_t width);
// The number of `tag` (1 to 4 alphabet characters); nothing for anything else.
std::optional<size_t> TagNumber(std::string_view tag);

// One-character tags in turn, starting after `start` (mod 62): 0, 1, ..., z, 0, ...
// Consecutive requests get different tags, so a late reply to one is not the next one's answer.
class TagCycle {
  public:
    explicit TagCycle(size_t start) : at_(start % kTagSymbols) {}
    std::string Next() {
        at_ = (at_ + 1) % kTagSymbols;
        return std::string(1, kTagAlphabet[at_]);
    }

  private:
    size_t at_;
};

} // namespace vartap
