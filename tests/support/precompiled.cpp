// The translation unit that builds the tests' precompiled header (GoogleTest and GoogleMock,
// see tests/CMakeLists.txt); it has no code of its own.
