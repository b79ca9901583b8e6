// The unit the build's precompiled headers are made with (cmake/build_speed.cmake).
