#include "app/upgrade_front.h"

#include "app/ids.h"
#include "app/main_window.h"
#include "res/ui_text.h"
#include "update/transfer_progress.h"

namespace kestrel {

void WindowUpgradeFront::transfer_begins() {
  DialogView& view = dlg_.view();
  view.show(ids::PROGRESS, true);
  view.set_progress(ids::PROGRESS, 0);
  // Every transfer begins with its erase; the workflow's progress hook tells the phases after.
  view.set_progress_text(ids::PROGRESS, progress_text(ProgressStage::Erase, std::nullopt, ui_text == ui_text_zh));
  dlg_.enable_device_controls(false);
}

void WindowUpgradeFront::transfer_progress(int percent) { dlg_.view().set_progress(ids::PROGRESS, percent); }

void WindowUpgradeFront::transfer_ends(int32_t result) {
  DialogView& view = dlg_.view();
  dlg_.enable_device_controls(true);
  dlg_.tell(result != 0 ? UPGRADE_FAILED : UPGRADE_OK);
  view.show(ids::PROGRESS, false);
}

void WindowUpgrade::on_clicked_button_usb_firmware() { on_clicked_upgrade(UPGRADE_KIND_USB); }
void WindowUpgrade::on_clicked_button_fpga_firmware() { on_clicked_upgrade(UPGRADE_KIND_FPGA); }

void WindowUpgrade::on_clicked_upgrade(uint16_t kind) {
  // On the HID download path the card and the window are locked before the dialog opens.
  const std::string filter = workflow_.file_filter(kind);
  if (!workflow_.begin(kind)) {
    workflow_.finish();
    return;
  }
  const std::string path = dlg_.view().open_file_dialog(filter);
  std::string unreadable;
  std::shared_ptr<const ImageFile> image = path.empty() ? nullptr : ImageFile::load_shared(path, &unreadable);
  workflow_.complete(path, std::move(image), unreadable);
}

}  // namespace kestrel
