// Address text as the panel's fields take it: the whole text must be the
// address. ParseIpAddress leaves text behind the eighth group unexamined,
// which would let "fd00::1/64" or "fd00::1x" into a field as fd00::1.
#pragma once
#include <string>

#include "common/address.h"

// As ParseIpAddress, but only hex digits, colons and dots may stand before
// the end (or before the '%' of a scope, when allowed).
[[nodiscard]] bool ParseWholeIpText(const std::string& text, IpAddress* address, bool allow_scope = false);
