/*
 * Decides whether a firmware upgrade may go ahead, from an alert's style and texts, the --force
 * and --yes options, and the user's answer at a terminal. confirm_check refuses force-style alerts
 * without --force, passes everything else under --yes, declines when it cannot ask, and otherwise
 * puts a y/N question through ask. The FPGA path is similar: check_fpga_marks records the image
 * check in the output document and refuses a failed check without --force, then confirm_fpga
 * prints a summary and asks. alert_json gives each alert text both as given and in English.
 */
#include "cli/upgrade_confirm.h"

#include <unistd.h>

#include <cstdio>

#include "cli/exit_codes.h"
#include "res/ui_phrases.h"
#include "update/fpga_check.h"
#include "update/image_check.h"

namespace kestrel::cli {

namespace {

// Both ends must be terminals: the question is written to stderr and the answer is read from
// stdin.
bool interactive() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

}  // namespace

std::string verdict_text(const AlertRequest& r) { return alert_verdict_words(r); }

nlohmann::json alert_json(const AlertRequest& r) {
  char style[8];
  // Four hex digits at least, so style 0x12 gives "0x0012"; seven characters and the NUL fit the
  // buffer.
  std::snprintf(style, sizeof style, "0x%04X", r.style);
  // An absent optional text becomes an empty string, in both the plain and the English field.
  return {{"style", style},
          {"title", r.title.value_or("")},
          {"info", r.info.value_or("")},
          {"verdict", verdict_text(r)},
          {"accept", r.accept_caption.value_or("")},
          {"title_en", ui_translate_en(r.title.value_or(""))},
          {"info_en", ui_translate_en(r.info.value_or(""))},
          {"verdict_en", ui_translate_en(verdict_text(r))},
          {"accept_en", ui_translate_en(r.accept_caption.value_or(""))}};
}

std::string shown_text(const std::string& text) {
  std::string t = ui_translate(text);
  std::string out;
  out.reserve(t.size());
  // Drops each '\r' that is directly followed by '\n', so "a\r\nb" becomes "a\nb"; a lone '\r', or
  // one at the very end, is kept.
  for (size_t i = 0; i < t.size(); ++i)
    if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) out += t[i];
  return out;
}

bool ask(const std::string& question) {
  // A stop asked for before the question is its answer already.
  if (stop_signal_seen()) return false;
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  char answer[16] = {};
  // Ctrl-C (or any stop signal) at the question ends the read with EINTR: that is a no, and so is
  // whatever was typed after it.
  if (!std::fgets(answer, sizeof answer, stdin) || stop_signal_seen()) {
    // Clears the end-of-file and error flags, so a later read of stdin is not ended by this one's
    // failure.
    std::clearerr(stdin);
    std::fputc('\n', stderr);
    return false;
  }
  // Only the first character counts: "y", "Yes" and "yup" are a yes; an empty line or "n" is a no.
  return answer[0] == 'y' || answer[0] == 'Y';
}

// JSON output never asks, even at a terminal.
bool can_ask(Session& s) { return interactive() && !s.out().json(); }

bool confirm_check(Session& s, const AlertRequest& r, std::string& declined_why, const std::function<void()>& before_asking) {
  // Checked before --yes, so --yes alone never gets a force-style alert through.
  if (r.style == ALERT_STYLE_FORCE && !s.options().force) {
    // The verdict reached, not a generic "does not match": a damaged image says so.
    const bool damaged = r.info.value_or("").find(IMAGE_INFO_DAMAGED) != std::string::npos;
    declined_why = damaged ? "the image failed this board's integrity check (damaged, or made for another board); "
                             "--force goes ahead anyway"
                           : shown_text(verdict_text(r)) + "; --force goes ahead anyway";
    return false;
  }
  if (s.options().yes) return true;
  if (!can_ask(s)) {
    declined_why = kNeedsConfirmation;
    return false;
  }
  // Runs only when a question is actually about to be put.
  before_asking();
  // The copy carries the verdict text, which the reconfirm question is built from.
  AlertRequest q = r;
  q.verdict = verdict_text(r);
  // In the locale's language: the forced verdicts ask the window's second question.
  const std::string question =
      ui_translate(r.reconfirm() ? alert_reconfirm_question(q) : r.accept_caption.value_or("升级") + "?");
  if (ask(question)) return true;
  declined_why = "declined";
  return false;
}

bool has_signature(const ImageFile& img) {
  return img.size() >= 2 && img.begin()[0] == IMAGE_SIG0 && img.begin()[1] == IMAGE_SIG1;
}

std::string no_signature(const std::string& path) {
  return path + " is not a USB-controller image (no CY signature)";
}

int check_fpga_marks(Session& s, const std::string& path, const ImageFile& img, std::string& why) {
  Output& out = s.out();
  const FpgaImageCheck check = check_fpga_image(img.data());
  // Recorded whether the check passes or not, and before --force is looked at.
  out.doc()["fpga_check"] = {{"ok", check.ok}, {"mark", check.mark}, {"reason", check.reason}};
  if (check.ok || s.options().force) return EXIT_OK;
  why = path + ": " + check.reason + "; --force writes it anyway";
  return out.fail(EXIT_IMAGE_REFUSED, why);
}

int confirm_fpga(Session& s, const std::string& path, const ImageFile& img, const std::string& onto, std::string& why) {
  Output& out = s.out();
  const FpgaImageCheck check = check_fpga_image(img.data());
  // The mark is shown only when the check passed, as in "(4096 bytes, MARK)"; otherwise only the
  // size.
  if (!out.json())
    std::fprintf(stderr, "FPGA image %s (%u bytes%s%s) onto %s\n", path.c_str(), img.size(), check.ok ? ", " : "",
                 check.ok ? check.mark.c_str() : "", onto.c_str());
  if (s.options().yes) return EXIT_OK;
  // `why` is set before each possible refusal, so out.fail reports the matching reason.
  why = kNeedsConfirmation;
  if (!can_ask(s)) return out.fail(EXIT_IMAGE_REFUSED, why);
  why = "declined";
  if (!ask(ui_translate("写入这个FPGA逻辑文件?"))) return out.fail(EXIT_IMAGE_REFUSED, why);
  return EXIT_OK;
}

}  // namespace kestrel::cli
