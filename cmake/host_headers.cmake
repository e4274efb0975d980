# The standard and JSON headers the simulator, the tools and the tests include nearly everywhere,
# parsed once per target instead of once per source: they were more than half of a source's
# compile. Not for the deliverables, which include none of them.
set(BOARD_HOST_HEADERS
    <nlohmann/json.hpp> <algorithm> <array> <cstdint> <cstdio> <cstring> <filesystem>
    <functional> <map> <memory> <optional> <span> <stdexcept> <string> <string_view> <vector>)

function(board_host_headers target)
  target_precompile_headers(${target} PRIVATE ${BOARD_HOST_HEADERS})
endfunction()

# The simulator's, the tools' and the tests' support sources compiled a dozen to a compile: each
# instantiated the same JSON and standard templates again, and the simulator took half the CPU
# it takes so. BOARD_UNITY=OFF compiles them one by one (a quicker rebuild after a small change).
option(BOARD_UNITY "compile the host libraries' sources in batches" ON)
set(BOARD_UNITY_BATCH 13 CACHE STRING "sources per compile of the host libraries")
function(board_host_unity target)
  if(BOARD_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${BOARD_UNITY_BATCH})
  endif()
endfunction()
