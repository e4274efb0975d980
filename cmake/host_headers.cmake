# The standard and JSON headers the simulator, the tools and the tests include nearly everywhere,
# parsed once per target instead of once per source: they were more than half of a source's
# compile. Not for the deliverables, which include none of them.
set(BOARD_HOST_HEADERS
    <nlohmann/json.hpp> <algorithm> <array> <cstdint> <cstdio> <cstring> <filesystem>
    <functional> <map> <memory> <optional> <span> <stdexcept> <string> <string_view> <vector>)

function(board_host_headers target)
  target_precompile_headers(${target} PRIVATE ${BOARD_HOST_HEADERS})
endfunction()
