// Placeholder bodies until the game-server page operations are written.
#include "zoz/info.hpp"

#include <stdexcept>

namespace brackwen {

namespace {
[[noreturn]] void notYet(const char* what) { throw std::logic_error(std::string(what) + " is not written yet"); }
}  // namespace

std::pair<std::string, Uri> fetchPageFull(std::string_view, const RefType&) { notYet("fetchPageFull"); }
std::pair<std::string, Uri> postPageFull(std::string_view, const Params&, const RefType&) { notYet("postPageFull"); }
std::string rawGetPage(std::string_view, const RefType&) { notYet("rawGetPage"); }
std::string rawGetApiPage(std::string_view, const RefType&) { notYet("rawGetApiPage"); }
std::string rawPostPage(std::string_view, const Params&, const RefType&) { notYet("rawPostPage"); }
std::optional<int64_t> getPlayerId(std::string_view, const RefType&) { notYet("getPlayerId"); }

}  // namespace brackwen
