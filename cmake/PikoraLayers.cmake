# Each layer's headers are seen only by the libraries that link it. A layer exports an include
# root in the build tree that holds nothing but links to its own folders, so that
# `#include "layout/grid.h"` fails to compile in a library that does not link the form.
#
# pikora_layer_root(<layer> <folder>...): makes build/layers/<layer>/<folder> -> src/<folder>
# and sets PIKORA_<LAYER>_ROOT in the caller's scope.
function(pikora_layer_root layer)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    set(link ${root}/${folder})
    set(target ${PROJECT_SOURCE_DIR}/src/${folder})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} current)
      if(current STREQUAL target)
        continue()
      endif()
      # Only the link goes, never what it points to.
      file(REMOVE ${link})
    elseif(EXISTS ${link})
      message(FATAL_ERROR "${link} is not a link: remove it")
    endif()
    file(CREATE_LINK ${target} ${link} SYMBOLIC)
  endforeach()
  string(TOUPPER ${layer} upper)
  set(PIKORA_${upper}_ROOT ${root} PARENT_SCOPE)
endfunction()
