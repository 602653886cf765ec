#pragma once
// A request record for tests, built by hand: no log channel (timing lines go
// nowhere), the placeholder processing functions, fresh cells, and the given
// connection. Tests put their own spies or fetches into processingstuff.
#include "zoz/util_types.hpp"

namespace brackwen::testing {

RefType makeTestRef(ConnectionType connection = {});

}  // namespace brackwen::testing
