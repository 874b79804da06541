// Compiles the tests' shared precompiled header (cmake/testing.cmake).
