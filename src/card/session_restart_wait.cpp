// After an upgrade that ended in "OK!": how the session looks at the bus for the card coming back
// (its own device list, rescanned on every device change), and the user's words for the verdict.
// The wait itself is the upgrade run's (update/upgrade_run.h), ticked by the front end.
#include <cstdint>
#include <map>

#include "card/card_session.h"
#include "devlink/card_names.h"
#include "platform/hid_backend.h"
#include "log/log.h"

namespace kestrel {

std::string upgrade_end_message(const VerifyReport& r, bool zh) {
  switch (r.end) {
    case VerifiedEnd::Verified:
      return (zh ? "升级已验证: 板卡报告 " : "Upgrade verified: the card reports ") + r.card_text;
    case VerifiedEnd::NotVerified:
      return (zh ? "升级未验证: 板卡报告 " : "Upgrade not verified: the card reports ") + r.card_text;
    case VerifiedEnd::RestartNeeded:
      return zh ? "升级尚未验证 (需要重启): 请重启板卡以运行并验证新固件"
                : "Upgrade not yet verified (restart needed): restart the card to run and verify the new firmware";
    case VerifiedEnd::NoVerdict:
      return (zh ? "升级后的FPGA版本: " : "FPGA version after the upgrade: ") +
             (r.card_text.empty() ? std::string("?") : r.card_text);
  }
  return {};
}

void CardSession::watch_return(UpgradeEnd& end) {
  const qhidev* d = list_->current;
  if (!d) return;
  std::vector<std::string> others;  // the other cards listed now: never taken for it
  for (uint32_t i = 0; i < list_->count; ++i)
    if (const qhidev* o = list_->items[i].get(); o && o != d) others.push_back(o->path);
  ReturnLook look;
  // The session's own list, rescanned on every device change: no enumeration on the timer. A
  // node's USB port is read from sysfs once per rescan, not on every look (a look comes every
  // 10 ms for as long as the wait lasts).
  struct Ports {
    uint64_t scan = 0;
    std::map<std::string, std::string> of;
  };
  auto ports = std::make_shared<Ports>();
  ports->scan = scans_;
  look.list = [this, ports] {
    if (ports->scan != scans_) {
      ports->of.clear();
      ports->scan = scans_;
    }
    std::vector<ListedCard> listed;
    for (uint32_t i = 0; i < list_->count; ++i)
      if (const qhidev* c = list_->items[i].get()) {
        auto at = ports->of.find(c->path);
        if (at == ports->of.end()) at = ports->of.emplace(c->path, card_names(platform::backend(), *c).port).first;
        listed.push_back({{c->path, c->attributes.vendor_id, c->attributes.product_id}, at->second});
      }
    return listed;
  };
  look.taken = [others] { return others; };
  // Their ports too: a card of theirs replugged or restarting is never taken for this one.
  std::vector<std::string> other_ports;
  for (uint32_t i = 0; i < list_->count; ++i)
    if (const qhidev* o = list_->items[i].get(); o && o != d)
      if (std::string p = card_names(platform::backend(), *o).port; !p.empty()) other_ports.push_back(std::move(p));
  look.other_ports = [other_ports] { return other_ports; };
  look.still_text = [this] { return read_status_text(card_.link(), card_.status_page(0)); };
  look.open_back = [this](const std::string& path, platform::OpenFailure& why) { return attach_returned(path, why); };
  look.patient = true;
  end.watch(CardKey{d->path, d->attributes.vendor_id, d->attributes.product_id},
            card_names(platform::backend(), *d).port, std::move(look));
}

// The kernel lists the card that came back before udev has made its node and given the seat's
// user access to it: the watch tries such an open again for a while, then reports the card back
// but unopened. A card that does not answer yet is looked for again until the countdown ends.
std::optional<std::string> CardSession::attach_returned(const std::string& path, platform::OpenFailure& why) {
  why = platform::OpenFailure::NotFound;
  for (uint32_t i = 0; i < list_->count; ++i) {
    const qhidev* card = list_->items[i].get();
    if (!card || card->path != path) continue;
    if (list_->current != card) attach_card(static_cast<int>(i));
    why = list_->current == card ? platform::OpenFailure::None : open_failure();
    break;
  }
  if (why != platform::OpenFailure::None) return std::nullopt;
  return read_status_text(card_.link(), card_.status_page(0));
}

}  // namespace kestrel
