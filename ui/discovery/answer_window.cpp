#include "ui/discovery/answer_window.hpp"

#include <variant>

#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {
namespace {

// Narrows a record to what dpro_addresses can use of it; false when that is nothing. An A
// record's owner may be any host name, so every A record can count.
bool narrow_to_device_part(ObservedRecord& r) {
  switch (r.type) {
    case TYPE_PTR: {
      const auto* target = std::get_if<DnsName>(&r.value);
      return target != nullptr && r.owner == SERVICE && target->text().starts_with(INSTANCE_PREFIX);
    }
    case TYPE_SRV: {
      const auto* srv = std::get_if<SrvValue>(&r.value);
      return srv != nullptr && srv->port == DPRO_PORT && r.owner.text().starts_with(INSTANCE_PREFIX);
    }
    case TYPE_TXT: {
      auto* strings = std::get_if<std::vector<std::string>>(&r.value);
      if (strings == nullptr || !r.owner.text().starts_with(INSTANCE_PREFIX)) return false;
      std::erase_if(*strings, [](const std::string& s) { return !txt_device_address(s); });
      return !strings->empty();
    }
    case TYPE_A:
      return std::holds_alternative<std::string>(r.value);
    default:
      return false;
  }
}

}  // namespace

void AnswerWindow::add(std::vector<ObservedRecord> observed) {
  for (auto& r : observed) {
    if (kept_.size() >= MAX_WINDOW_RECORDS) return;
    if (narrow_to_device_part(r)) kept_.insert(std::move(r));
  }
}

std::vector<std::string> AnswerWindow::addresses() const {
  const std::vector<ObservedRecord> kept(kept_.begin(), kept_.end());
  return dpro_addresses(kept);
}

}  // namespace lumivane
