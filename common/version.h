// The release the programs report and the panel's built-in language
// carries; the number itself is project(VERSION) in the top CMakeLists.txt.
#pragma once

#ifndef VELTRIN_VERSION
#error "VELTRIN_VERSION is defined by the build"
#endif

constexpr const char kProductVersion[] = VELTRIN_VERSION;
