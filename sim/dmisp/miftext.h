// MIF text: parsing into a component and writing a component back.
#pragma once

#include <cstdint>
#include <string>

#include "dmisp/model.h"

namespace dmisp {

// Parses MIF text. On success fills *out (component id left 0) and returns
// true; otherwise *error = "<fileName>:<line>: <reason>" and *out is untouched.
// A component whose groups and rows would take more than 16 MiB (see
// componentBytes), or whose copies of named enumerations would, is refused
// before it is built.
bool parseMif(const std::string& text, const std::string& fileName, Component* out, std::string* error);

// Bytes a component may take however its values are set: its attributes
// with their enumerations and template values, and its rows with every
// string at its declared size.
uint64_t componentBytes(const Component& c);

// MIF text that parseMif reads back to the same content (names, ids,
// attributes, enumerations, rows and current values).
std::string writeMif(const Component& c);

} // namespace dmisp
