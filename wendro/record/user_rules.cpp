#include "wendro/record/user_rules.hpp"

namespace wendro::codec {

using namespace wendro::record;

template <>
struct Record<UserRuleProvenance> {
  static constexpr std::string_view display = "UserRuleProvenance";
  static constexpr auto fields = std::tuple{
      required("quote", &UserRuleProvenance::quote),     required("session", &UserRuleProvenance::session),
      required("message_id", &UserRuleProvenance::message_id), required("content", &UserRuleProvenance::content),
      required("scope", &UserRuleProvenance::scope),     required("project", &UserRuleProvenance::project),
      required("role", &UserRuleProvenance::role),
  };
};

template <>
struct Record<StoredUserRule> {
  static constexpr std::string_view display = "StoredUserRule";
  static constexpr auto fields = std::tuple{
      required("rule", &StoredUserRule::rule),
      required("created", &StoredUserRule::created),
  };
};

namespace {

constexpr std::size_t kNamed = field_count<UserRuleProvenance>();

ReadResult<void> read_members(Source& src, UserRuleProvenance& out) {
  std::array<std::uint8_t, kNamed> seen{};
  std::string scratch;
  std::string_view key;
  while (true) {
    auto more = src.next_key(scratch, key);
    if (!more) return read_fail(std::move(more.error()));
    if (!*more) break;
    int index = detail::match_key(detail::keys_of<UserRuleProvenance>, key);
    if (index < 0) {
      std::string name(key);
      auto value = src.read_generic();
      if (!value) return read_fail(std::move(value.error()));
      out.extra.insert_or_assign(std::move(name), std::move(*value));
      continue;
    }
    if (seen[index]) return read_fail(ReadError{msg::duplicate_field(detail::keys_of<UserRuleProvenance>[index])});
    seen[index] = 1;
    if (auto r = detail::readers_of<UserRuleProvenance>[index](src, out); !r) return r;
  }
  return detail::settle_all(out, std::span<const std::uint8_t>(seen.data(), kNamed), false, 0);
}

}  // namespace

ReadResult<void> Codec<UserRuleProvenance>::read(Source& src, UserRuleProvenance& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Object) return read_fail(src.invalid_type(expecting));
  if (auto r = src.begin_object(); !r) return r;
  out = UserRuleProvenance{};
  if (auto r = read_members(src, out); !r) return read_fail(src.locate(std::move(r.error()), Closing::Object));
  return src.end_object();
}

void Codec<UserRuleProvenance>::write(Writer& w, const UserRuleProvenance& value) {
  w.raw('{');
  write_provenance_members(w, value);
  w.raw('}');
}

ReadResult<void> Codec<StoredUserRule>::read(Source& src, StoredUserRule& out) { return read_record(src, out); }
void Codec<StoredUserRule>::write(Writer& w, const StoredUserRule& value) { write_record(w, value); }

}  // namespace wendro::codec

namespace wendro::record {

void write_provenance_members(codec::Writer& w, const UserRuleProvenance& provenance, std::string_view reserved) {
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((w.raw(first ? std::string_view() : std::string_view(",")), first = false, w.key(f.key),
          w.string(provenance.*(f.member))),
         ...);
      },
      codec::Record<UserRuleProvenance>::fields);
  for (const auto& [key, value] : provenance.extra) {
    if (codec::detail::match_key(codec::detail::keys_of<UserRuleProvenance>, key) >= 0) continue;
    if (!reserved.empty() && key == reserved) continue;
    w.raw(',');
    w.string(key);
    w.raw(':');
    w.generic(value);
  }
}

codec::ReadResult<void> read_flattened_provenance(std::vector<std::pair<std::string, codec::JsonValue>>& members,
                                                  UserRuleProvenance& out) {
  using namespace codec;
  const auto& keys = detail::keys_of<UserRuleProvenance>;
  std::array<std::uint8_t, kNamed> seen{};
  for (auto& [key, value] : members) {
    int index = detail::match_key(keys, key);
    if (index < 0) continue;
    if (seen[index]) return read_fail(ReadError{msg::duplicate_field(keys[index])});
    seen[index] = 1;
    JsonTree tree(value.get());
    if (auto r = detail::readers_of<UserRuleProvenance>[index](tree, out); !r) return r;
  }
  if (auto r = detail::settle_all(out, std::span<const std::uint8_t>(seen.data(), kNamed), false, 0); !r) return r;
  for (auto& [key, value] : members) {
    if (detail::match_key(keys, key) >= 0) continue;
    out.extra.insert_or_assign(std::move(key), std::move(value));
  }
  return {};
}

}  // namespace wendro::record
