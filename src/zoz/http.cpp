// Placeholder bodies until the fetches are written.
#include "zoz/http.hpp"

#include <stdexcept>

namespace brackwen {

std::string fetchUrlBody(const Uri&, int) { throw std::logic_error("fetchUrlBody is not written yet"); }
HttpAnswer fetchUrlAnswer(const Uri&, int) { throw std::logic_error("fetchUrlAnswer is not written yet"); }

}  // namespace brackwen
