# The device side of the audio engine: capture sources, the topology hub and
# its watchers, default devices, the sound server's command-line clients and
# the applications capturing audio; and the private PipeWire server that
# every test of capture and devices runs against.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::PIPEWIRE)
  pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
endif()

target_sources(tamsu_audio_engine PRIVATE
  src/bt_profile.cpp
  src/capture_pipewire.cpp
  src/capture_ring.cpp
  src/capture_tracks.cpp
  src/capturing_apps.cpp
  src/default_devices.cpp
  src/mic_meter.cpp
  src/pipewire_support.cpp
  src/sound_server.cpp
  src/source.cpp
  src/text_parse.cpp
  src/topology.cpp
  src/topology_linux.cpp
  src/virtual_sink.cpp
  src/volume_watch.cpp)
target_link_libraries(tamsu_audio_engine
  PUBLIC tamsu_runtime
  PRIVATE PkgConfig::PIPEWIRE tamsu_logging tamsu_json tamsu_records)

# Test programs that need the server link this instead of GoogleTest's main
# and register with tamsu_program_test(... MAIN tamsu_pipewire_harness_main).
# Each program starts its own server on its own runtime, configuration and
# state folders and session bus, so the programs run side by side.
add_library(tamsu_pipewire_harness STATIC testing/pipewire_harness.cpp)
target_include_directories(tamsu_pipewire_harness PUBLIC testing)
target_link_libraries(tamsu_pipewire_harness PUBLIC tamsu_options tamsu_audio_engine tamsu_testing GTest::gtest)
# Its server tones are made on a connection of the engine's own kind.
target_include_directories(tamsu_pipewire_harness PRIVATE src)
target_link_libraries(tamsu_pipewire_harness PRIVATE PkgConfig::PIPEWIRE)
add_library(tamsu_pipewire_harness_main STATIC testing/pipewire_harness_main.cpp)
target_link_libraries(tamsu_pipewire_harness_main PUBLIC tamsu_pipewire_harness)

tamsu_test(tamsu_audio_engine_test
  SOURCES
    src/bt_profile_test.cpp
    src/capture_tracks_test.cpp
    src/capturing_apps_test.cpp
    src/default_devices_test.cpp
    src/mic_meter_test.cpp
    src/sound_server_test.cpp
    src/source_test.cpp
    src/text_parse_test.cpp
    src/topology_test.cpp
    src/topology_linux_test.cpp
    src/virtual_sink_test.cpp
  DEPS tamsu_audio_engine tamsu_logging tamsu_sealfile_testing tamsu_syncsafe_testing
  LABELS unit)

# Without any server: the failures must be quick and quiet.
tamsu_program_test(tamsu_audio_no_server_test
  SOURCES src/no_server_test.cpp
  DEPS tamsu_audio_engine tamsu_logging tamsu_runtime PkgConfig::PIPEWIRE
  LABELS integration
  TIMEOUT 60)

tamsu_program_test(tamsu_audio_pipewire_test
  SOURCES src/pipewire_test.cpp
  DEPS tamsu_audio_engine tamsu_logging
  MAIN tamsu_pipewire_harness_main
  LABELS integration
  TIMEOUT 300)
if(TARGET tamsu_audio_pipewire_test)
  # Killed by the test to show that `pactl subscribe` does not outlive it.
  add_executable(tamsu_volume_watch_probe testing/volume_watch_probe.cpp)
  target_link_libraries(tamsu_volume_watch_probe PRIVATE tamsu_options tamsu_audio_engine)
  add_dependencies(tamsu_audio_pipewire_test tamsu_volume_watch_probe)
  target_compile_definitions(tamsu_audio_pipewire_test PRIVATE
    TAMSU_VOLUME_WATCH_PROBE="$<TARGET_FILE:tamsu_volume_watch_probe>")
endif()

# Capture, the single-shot capture, the level meter and the virtual sink on
# the private server.
tamsu_program_test(tamsu_audio_capture_pipewire_test
  SOURCES src/capture_pipewire_test.cpp src/capture_channels_test.cpp
  DEPS tamsu_audio_engine tamsu_logging tamsu_sealfile_testing tamsu_syncsafe_testing
  MAIN tamsu_pipewire_harness_main
  LABELS integration
  TIMEOUT 300)

# What the capture callbacks do on PipeWire's real-time thread, counted
# through the program's own malloc, lock and system-call wrappers.
tamsu_program_test(tamsu_audio_capture_realtime_test
  SOURCES src/capture_realtime_test.cpp
  DEPS tamsu_audio_engine tamsu_logging tamsu_sealfile_testing
  MAIN tamsu_pipewire_harness_main
  LABELS integration
  RESOURCE_LOCK pipewire
  TIMEOUT 300)

# The real-time capture callback, per buffer (docs/benchmarks-audio.md).
tamsu_benchmark(tamsu_audio_capture_bench
  SOURCES src/capture_bench.cpp
  DEPS tamsu_audio_engine tamsu_sealfile_testing tamsu_syncsafe_testing tamsu_logging)

# A plain and a sealed capture beside two copying reference clients under
# stress-ng, all pinned to three processors (the program pins itself, the
# server and stress-ng inherit it): no span cut out of a track, no ring
# overflow, every track on its time line. CI runs a minute of it;
# run_tamsu_audio_capture_soak is the benchmark's soak (two rounds of ten
# minutes under taskset that also ask for every silence to be the server's,
# docs/benchmarks-audio.md).
tamsu_program_test(tamsu_audio_capture_soak_test
  SOURCES src/capture_soak_test.cpp
  DEPS tamsu_audio_engine tamsu_logging tamsu_sealfile_testing PkgConfig::PIPEWIRE
  MAIN tamsu_pipewire_harness_main
  LABELS slow integration
  RESOURCE_LOCK pipewire
  TIMEOUT 600)
if(TARGET tamsu_audio_capture_soak_test)
  # Alone: its load must not slow the other tests' timing, nor theirs its own.
  set_tests_properties(tamsu_audio_capture_soak_test PROPERTIES RUN_SERIAL TRUE)
  set(TAMSU_SOAK_CPUS "0-2" CACHE STRING "The processors the benchmark's capture soak runs on")
  add_custom_target(run_tamsu_audio_capture_soak
    COMMAND taskset -c ${TAMSU_SOAK_CPUS} ${CMAKE_COMMAND} -E env TAMSU_CAPTURE_SOAK_SECONDS=600
      TAMSU_CAPTURE_SOAK_ROUNDS=2 TAMSU_CAPTURE_SOAK_STRICT=1
      $<TARGET_FILE:tamsu_audio_capture_soak_test>
    DEPENDS tamsu_audio_capture_soak_test
    USES_TERMINAL)
endif()
