# The fake tool's sources, as absolute paths: the parts both platforms
# share, and each platform's way of leaving processes behind.
set(fake_zarn_dir ${CMAKE_CURRENT_LIST_DIR})
set(fake_zarn_common_sources
    ${fake_zarn_dir}/commands.cc ${fake_zarn_dir}/delivery.cc ${fake_zarn_dir}/leftovers.cc
    ${fake_zarn_dir}/listener_start.cc ${fake_zarn_dir}/modes.cc ${fake_zarn_dir}/records.cc
    ${fake_zarn_dir}/system.cc)
set(fake_zarn_posix_sources ${fake_zarn_common_sources} ${fake_zarn_dir}/leftovers_posix.cc)
set(fake_zarn_windows_sources ${fake_zarn_common_sources} ${fake_zarn_dir}/leftovers_windows.cc)
