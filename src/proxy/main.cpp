// The brackwen program: the local proxy server on BRACKWEN_PORT.
#include <string>

#include "proxy/chat.hpp"
#include "proxy/handler.hpp"
#include "proxy/server.hpp"
#include "proxy/startup_settings.hpp"
#include "zoz/network.hpp"

int main() {
  brackwen::limitMallocArenas();
  brackwen::runMain(brackwen::proxyHandler, brackwen::chatHandler,
                    [](const std::string& url) { return brackwen::connChanWorker(url); });
}
