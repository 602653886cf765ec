#include "support/test_ref.hpp"

namespace brackwen::testing {

RefType makeTestRef(ConnectionType connection) {
  RefType ref;
  ref.logstuff.logaux = util::Box<std::vector<std::string>>::full({});
  ref.processingstuff = placeholderProcessing();
  ref.otherstuff.connection = std::move(connection);
  ref.otherstuff.stateref = util::Cell<std::optional<State>>::make();
  SessionDataType& s = ref.otherstuff.sessiondata;
  s.loadstateref = util::Cell<StatusCache>::make(newStatusCache());
  s.sessionextra = util::Cell<std::optional<std::string>>::make();
  s.itemdata = util::Cell<std::shared_ptr<const ItemData>>::make();
  s.savedstate = util::Cell<SavedState>::make();
  return ref;
}

}  // namespace brackwen::testing
