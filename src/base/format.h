// fmt as this program includes it: the formatting engine behind every format call is compiled
// once into the fmt glue library (cmake/compiled/fmt_compiled.cpp), and this declaration keeps
// each unit from instantiating it again (it is most of what a unit's format calls would emit).
#pragma once

#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view,
                                        basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
