/*
 * The setters record a value together with its type, AsString renders it, and SetResult stores a
 * driver's output as text.
 */
#include "db/database.h"

namespace qvn::db {

void Param::SetAsInteger(int64_t value) {
  type_ = ParamType::Integer;
  integer_ = value;
  null_ = false;
}

void Param::SetAsString(const std::string& value) {
  type_ = ParamType::Text;
  text_ = value;
  null_ = false;
}

void Param::SetDataType(ParamType type) { type_ = type; }

void Param::SetSize(int size) { size_ = size; }

std::string Param::AsString() const {
  // A null parameter reads as an empty string.
  if (null_) return {};
  return type_ == ParamType::Integer ? std::to_string(integer_) : text_;
}

void Param::SetResult(std::string text, bool null) {
  text_ = std::move(text);
  null_ = null;
  // An output comes back as text, so an untyped or integer parameter becomes Text; otherwise
  // AsString would print the stale integer_.
  if (type_ == ParamType::Unknown || type_ == ParamType::Integer) type_ = ParamType::Text;
}

}  // namespace qvn::db
