#include "wendro/core/request_slots.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wendro {

namespace {

constexpr std::size_t kServiceFixed = 16 * 1024;

// Bytes of `text` that open a value or separate two (`,` `:` `[` `{`),
// sixteen at a time.
std::size_t structural(const char* text, std::size_t size) {
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  const Bytes comma = Bytes{} + ',', colon = Bytes{} + ':', bracket = Bytes{} + '[', brace = Bytes{} + '{';
  std::size_t count = 0, i = 0;
  while (i + 16 <= size) {
    // A byte lane counts up to 255 before it is added up.
    Bytes lanes = {};
    for (const std::size_t end = std::min(size - 15, i + 255 * 16); i < end; i += 16) {
      Bytes bytes;
      std::memcpy(&bytes, text + i, 16);
      lanes -= (bytes == comma) | (bytes == colon) | (bytes == bracket) | (bytes == brace);
    }
    for (int lane = 0; lane < 16; ++lane) count += lanes[lane];
  }
  for (; i < size; ++i) count += text[i] == ',' || text[i] == ':' || text[i] == '[' || text[i] == '{';
  return count;
}

// Where the string that opens before `from` ends: the offset past its
// closing quotation mark (one not escaped by an odd run of backslashes), or
// `size` when it does not end.
std::size_t string_end(const char* text, std::size_t size, std::size_t from) {
  for (std::size_t at = from; at < size;) {
    const void* quote = std::memchr(text + at, '"', size - at);
    if (!quote) return size;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - text);
    std::size_t backslashes = 0;
    while (q - backslashes > from && text[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    at = q + 1;
  }
  return size;
}

std::size_t saturated_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// Calls `values` with the number of values in each stretch of the body
// outside its strings, at most 64 KiB of it at once (text that is not JSON
// counts as well: its bytes are what they are), until it gives false.
template <typename Values>
void each_stretch(std::string_view body, Values values) {
  constexpr std::size_t kBlock = 64 * 1024;
  const std::size_t size = body.size();
  const char* text = body.data();
  for (std::size_t at = 0; at < size;) {
    const void* quote = std::memchr(text + at, '"', std::min(size - at, kBlock));
    const std::size_t open = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - text)
                                   : std::min(size, at + kBlock);
    if (!values(structural(text + at, open - at))) return;
    at = quote ? string_end(text, size, open + 1) : open;
  }
}

}  // namespace

std::size_t service_count(std::string_view body, std::size_t enough) {
  const std::size_t size = body.size();
  std::size_t count = size > (SIZE_MAX - kServiceFixed) / kServicePerByte ? SIZE_MAX
                                                                            : kServiceFixed + size * kServicePerByte;
  if (count >= enough) return count;
  each_stretch(body, [&](std::size_t values) {
    count = saturated_add(count, values * kServicePerValue);
    return count < enough;
  });
  return count;
}

std::size_t value_count(std::string_view body) {
  std::size_t total = 0;
  each_stretch(body, [&](std::size_t values) {
    total += values;
    return true;
  });
  return total;
}

RequestSlots::RequestSlots(std::size_t running, std::size_t waiting, std::function<void()> freed, ServiceRoom service)
    : running_bound_(running),
      waiting_bound_(waiting),
      freed_(std::move(freed)),
      service_(service),
      general_room_(service.budget > service.small_room ? service.budget - service.small_room : 0) {}

bool RequestSlots::has_room() const { return running_bound_ == 0 || running_ < running_bound_; }

RequestSlots::Room RequestSlots::place(const Place& place, bool small_blocked, bool general_blocked) const {
  if (service_.budget == 0 || place.count <= service_.tiny) return Room::uncounted;
  if (place.small) {
    // Alone in its room, a small request of any count.
    if (!small_blocked && (small_held_ == 0 || small_held_ + place.count <= service_.small_room)) return Room::small;
    // The general room is for the large ones that wait.
    if (large_queued_ > 0) return Room::none;
  }
  if (general_blocked) return Room::none;
  // Alone in the general room, a request of any count.
  if (general_held_ == 0 || general_held_ + place.count <= general_room_) return Room::general;
  return Room::none;
}

RequestSlots::Count RequestSlots::count(std::string_view body) const {
  if (service_.budget == 0) return Count{0, true};
  // The values are counted once, for both counts: what a request keeps
  // while it waits needs them all, whatever its service count.
  const std::size_t values = value_count(body);
  const std::size_t size = body.size();
  std::size_t bytes = size > (SIZE_MAX - kServiceFixed) / kServicePerByte ? SIZE_MAX
                                                                            : kServiceFixed + size * kServicePerByte;
  bytes = saturated_add(bytes, values > SIZE_MAX / kServicePerValue ? SIZE_MAX : values * kServicePerValue);
  return Count{bytes, size <= service_.small_body, size, values};
}

std::uint64_t RequestSlots::queue(Count count) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = ++next_ticket_;
  queue_.push_back(Place{ticket, count.bytes, count.small, Room::none, count.body, count.values});
  if (large(queue_.back())) ++large_queued_;
  return ticket;
}

std::vector<RequestSlots::Place> RequestSlots::admit() {
  std::vector<Place> admitted;
  std::lock_guard lock(mutex_);
  bool small_blocked = false, general_blocked = false;
  for (auto it = queue_.begin(); it != queue_.end() && has_room();) {
    const Room room = place(*it, small_blocked, general_blocked);
    if (room == Room::none) {
      // What comes after it does not pass it for a room it waits for: a
      // small one waits for its own, and for the general room only when
      // no large one waits for that.
      if (it->small) small_blocked = true;
      if (!it->small || large_queued_ == 0) general_blocked = true;
      ++it;
      continue;
    }
    Place taken = *it;
    taken.room = room;
    hold(taken, true);
    ++running_;
    if (large(taken)) --large_queued_;
    admitted.push_back(taken);
    it = queue_.erase(it);
  }
  return admitted;
}

void RequestSlots::finish(const Place& place) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    hold(place, false);
    if (running_ == 0 && waiting_ == 0) idle_.notify_all();
  }
  if (freed_) freed_();
}

void RequestSlots::drop_queue() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  large_queued_ = 0;
}

void RequestSlots::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0 && waiting_ == 0; });
}

bool RequestSlots::idle() const {
  std::lock_guard lock(mutex_);
  return running_ == 0 && waiting_ == 0 && queue_.empty();
}

std::size_t RequestSlots::held_while_waiting(const Place& place, std::optional<std::size_t> sends) {
  return sends ? kept_while_waiting(place.body, place.values, *sends) : wait_count(place.count);
}

blocking_wait::Left RequestSlots::leave(const Place& place, std::optional<std::size_t> sends) noexcept {
  if (waiting_bound_ == 0) return blocking_wait::Left::kept;
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    if (waiting_ >= waiting_bound_) return blocking_wait::Left::full;
    if (service_.budget != 0) {
      const std::size_t waits = held_while_waiting(place, sends);
      const bool fits = waits_held_ <= service_.waits && waits <= service_.waits - waits_held_;
      // Alone among the waits, a wait of any count (but where the waits
      // have no room at all).
      if (!fits && (waits_held_ != 0 || service_.waits == 0)) return blocking_wait::Left::no_room;
      waits_held_ = waits > SIZE_MAX - waits_held_ ? SIZE_MAX : waits_held_ + waits;
      hold(place, false);
    }
    --running_;
    ++waiting_;
    opened = !queue_.empty();
  }
  if (opened && freed_) freed_();
  return blocking_wait::Left::gave_back;
}

void RequestSlots::back(const Place& place, std::optional<std::size_t> sends) noexcept {
  std::lock_guard lock(mutex_);
  --waiting_;
  ++running_;
  if (service_.budget != 0) {
    waits_held_ -= std::min(waits_held_, held_while_waiting(place, sends));
    hold(place, true);
  }
}

bool RequestSlots::large(const Place& place) const {
  return service_.budget != 0 && !place.small && place.count > service_.tiny;
}

void RequestSlots::hold(const Place& place, bool held) {
  if (place.room != Room::small && place.room != Room::general) return;
  std::size_t& room = place.room == Room::small ? small_held_ : general_held_;
  room = held ? room + place.count : room - place.count;
}

}  // namespace wendro
