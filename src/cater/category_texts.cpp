// Texts whose hash an earlier, different text has: the rare path of
// CategoryTextIndex, by text.
#include "cater/cater.hpp"

namespace kelm {

std::uint32_t CategoryTextIndex::find_or_add_colliding(std::string_view text, std::uint32_t next) {
    auto [other, added] = colliding_.try_emplace(text, next);
    if (added) column_.texts.push_back(text);
    return other->second;
}

}  // namespace kelm
