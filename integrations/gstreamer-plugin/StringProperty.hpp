#pragma once

// String properties that may be unset (null in GObject, none here), as both elements keep them.

#include <glib-object.h>

#include <optional>
#include <string>

namespace kestrow::gstreamer {

inline void setStringProperty(std::optional<std::string>& field, const GValue* value)
{
    const char* text = g_value_get_string(value);
    field = text ? std::optional<std::string>(text) : std::nullopt;
}

inline void getStringProperty(const std::optional<std::string>& field, GValue* value)
{
    g_value_set_string(value, field ? field->c_str() : nullptr);
}

} // namespace kestrow::gstreamer
