// The brackwen program: the local proxy server on BRACKWEN_PORT.
#include <stdexcept>
#include <string>

#include "proxy/server.hpp"
#include "zoz/network.hpp"
#include "zoz/value_text.hpp"

namespace {

// The request road is not part of this build yet: every request is answered
// with the 500 page saying that nothing was forwarded.
brackwen::HttpResponse forwardNothing(const brackwen::Uri& uri, const brackwen::OptParams&, const brackwen::RefType&) {
  throw std::runtime_error("Brackwen cannot forward requests yet: " + brackwen::vt::show(uri) +
                           " was not sent to the game server.");
}

}  // namespace

int main() {
  brackwen::runMain(forwardNothing, forwardNothing,
                    [](const std::string& url) { return brackwen::connChanWorker(url); });
}
