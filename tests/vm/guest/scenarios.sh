#!/bin/sh
# The kernel-level scenarios, run by the guest's /init: kestrel-sim puts a card behind /dev/uhid,
# the kernel makes a /dev/hidrawN of it, and kestrelctl talks to that node with the same ioctls
# a card on USB gets. Every scenario ends in one line "vm-result: PASS|FAIL|SKIP name: detail".
# Every wait is bounded: kestrelctl runs under timeout, and the loops give up after a few seconds.

IMAGES=/vm/images
CTL_TIMEOUT=60

pass() { echo "vm-result: PASS $1${2:+: $2}"; }
fail() { echo "vm-result: FAIL $1: $2"; }
skip() { echo "vm-result: SKIP $1: $2"; }

# show FILE: the file on the console, cut in the middle when it is long.
show() {
  n=$(wc -l <"$1")
  if [ "$n" -le 120 ]; then
    cat "$1"
  else
    head -n 100 "$1"
    echo "... ($((n - 110)) lines left out) ..."
    tail -n 10 "$1"
  fi
}

# ctl OUT ARGS...: kestrelctl ARGS with stdout in OUT and stderr (the --trace lines) in OUT.err,
# both shown; the exit code (also in CTL_RC) is kestrelctl's, 124 when it had to be stopped.
ctl() {
  out="$1"
  shift
  echo "vm: \$ kestrelctl $*"
  timeout "$CTL_TIMEOUT" kestrelctl "$@" >"$out" 2>"$out.err"
  CTL_RC=$?
  show "$out.err"
  show "$out"
  echo "vm: exit $CTL_RC"
  return $CTL_RC
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false after SECONDS.
wait_for() {
  limit=$(($1 * 10))
  shift
  i=0
  while [ $i -lt $limit ]; do
    "$@" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# The hidraw node of the card that kestrel-sim made for BOARD, from sysfs.
find_node() {
  NODE=""
  for h in /sys/class/hidraw/hidraw*; do
    [ -e "$h/device/uevent" ] || continue
    if grep -qx "HID_PHYS=kestrel-sim/$1" "$h/device/uevent" && [ -c "/dev/${h##*/}" ]; then
      NODE="/dev/${h##*/}"
    fi
  done
  [ -n "$NODE" ]
}

# start_card BOARD [ARGS...]: kestrel-sim --uhid BOARD ARGS, its console on fd 3, its output in
# /tmp/sim.out.
# Sets SIM (the pid) and NODE (/dev/hidrawN); false when no node appears within 10 s.
start_card() {
  BOARD="$1"
  shift
  rm -f /tmp/sim.in /tmp/sim.out
  mkfifo /tmp/sim.in
  kestrel-sim --uhid "$BOARD" "$@" </tmp/sim.in >/tmp/sim.out 2>&1 &
  SIM=$!
  exec 3>/tmp/sim.in
  if wait_for 10 find_node "$BOARD"; then
    echo "vm: $BOARD behind /dev/uhid is $NODE ($(grep HID_ID "/sys/class/hidraw/${NODE##*/}/device/uevent"))"
    return 0
  fi
  echo "vm: no hidraw node for $BOARD; kestrel-sim said:"
  cat /tmp/sim.out
  stop_card
  return 1
}

gone() { ! kill -0 "$SIM" 2>/dev/null; }

# stop_card [SIGNAL]: ends kestrel-sim (TERM: the bridge sends UHID_DESTROY; KILL: the kernel
# sees /dev/uhid closed); KILL after 10 s. Sets SIM_RC.
stop_card() {
  kill "-${1:-TERM}" "$SIM" 2>/dev/null
  wait_for 10 gone || kill -KILL "$SIM" 2>/dev/null
  wait "$SIM"
  SIM_RC=$?
  exec 3>&-
}

# sim_say COMMAND: a command to the card's console; waits for its one-line answer (in SAID).
sim_say() {
  before=$(grep -c '^kestrel-sim: ' /tmp/sim.out)
  echo "$*" >&3
  answered() { [ "$(grep -c '^kestrel-sim: ' /tmp/sim.out)" -gt "$before" ]; }
  if wait_for 5 answered; then
    SAID=$(grep '^kestrel-sim: ' /tmp/sim.out | tail -n 1)
  else
    SAID=""
  fi
  echo "vm: card console: $* -> $SAID"
}

# field SECTION NAME: the value of NAME=... in the SECTION (flash-channel or download) of the
# last storage line: "storage flash-channel opens=1 pages=256 ...; download starts=0 ...".
field() { echo "$SAID" | sed -n "s/.* $1 \([^;]*\).*/\1/p" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# same_reports BOARD TRACE ARGS...: the kinds of report in TRACE (direction, kind, ID, size, and
# whether the call failed) are those that kestrelctl --simulate BOARD ARGS exchanges with the
# in-process card. How often each comes depends on timing; which ones come, and whether they
# succeed, must not depend on the kernel being in between. The difference goes to DIFF.
same_reports() {
  b="$1" t="$2"
  shift 2
  timeout "$CTL_TIMEOUT" kestrelctl --simulate "$b" --trace "$@" >/dev/null 2>/tmp/inproc.err
  kinds() { sed -nE 's/^([<>] [a-z]+ id=[0-9]+ size=[0-9]+)( failed)?.*/\1\2/p' "$1" | sort -u; }
  kinds "$t" >/tmp/kinds.kernel
  kinds /tmp/inproc.err >/tmp/kinds.inproc
  DIFF=$(diff /tmp/kinds.inproc /tmp/kinds.kernel | grep '^[-+][<>]' | tr '\n' ';')
  [ -z "$DIFF" ]
}

has_upgrade() { kestrelctl --help 2>&1 | grep -qE '^ +upgrade( |$)'; }

# ---- Finding and attaching ------------------------------------------------------------------

# list and status of one board: the node, the interface path that the card prefix matches, the
# board the probe found and the version text the card holds.
scenario_list_status() {
  board="$1" ids="$2" name="list-status-$1"
  start_card "$board" || { fail "$name" "no hidraw node"; return; }
  # "kestrel-sim: <board>:<firmware> FPGA:<fpga> behind ...": status shows "<firmware> FPGA:<fpga>".
  version=$(sed -n "s/^kestrel-sim: $board:\(.*\) behind .*/\1/p" /tmp/sim.out)
  ctl /tmp/list.out --trace list
  rc=$?
  vid=${ids%:*} pid=${ids#*:}
  if [ $rc -ne 0 ]; then
    fail "$name" "list exited $rc"
  elif ! grep -q "node $NODE  vid $vid pid $pid" /tmp/list.out; then
    fail "$name" "list does not show $NODE with vid $vid pid $pid"
  elif ! grep -qF "path \\\\?\\hid#vid_${vid}&pid_${pid}#" /tmp/list.out; then
    fail "$name" "list shows no interface path for vid_${vid}&pid_${pid}"
  elif ! ctl /tmp/status.out --trace --card "$NODE" status; then
    fail "$name" "status exited $CTL_RC"
  elif ! grep -qx "board         $board" /tmp/status.out; then
    fail "$name" "status does not name the board $board"
  elif ! grep -qF "version       $version" /tmp/status.out; then
    fail "$name" "status does not show the card's version '$version'"
  elif ! grep -q '^> output id=11 size=265 ' /tmp/status.out.err || ! grep -q '^< input id=9 size=265 ' /tmp/status.out.err; then
    fail "$name" "the trace shows no request on output 11 answered on input 9"
  elif ! same_reports "$board" /tmp/status.out.err status; then
    fail "$name" "the reports differ from those of the in-process card: $DIFF"
  else
    pass "$name"
  fi
  stop_card
}

# start_cards BOARDS NAME1 NAME2: one kestrel-sim --uhid BOARDS (two, comma-separated) as
# start_card does; N1 and N2 get the nodes of the cards whose phys is kestrel-sim/NAME1 and NAME2.
start_cards() {
  rm -f /tmp/sim.in /tmp/sim.out
  mkfifo /tmp/sim.in
  kestrel-sim --uhid "$1" </tmp/sim.in >/tmp/sim.out 2>&1 &
  SIM=$!
  exec 3>/tmp/sim.in
  if wait_for 10 find_node "$2" && N1=$NODE && wait_for 10 find_node "$3" && N2=$NODE && [ "$N1" != "$N2" ]; then
    echo "vm: $1 behind /dev/uhid are $N1 and $N2"
    return 0
  fi
  echo "vm: no two hidraw nodes for $1; kestrel-sim said:"
  cat /tmp/sim.out
  stop_card
  return 1
}

# Two cards behind uhid from one kestrel-sim: list names both, each with its node, its phys as
# the port and its own serial, and --card with each port reaches that card and no other.
scenario_two_cards() {
  name="two-cards-one-sim"
  start_cards meadow,TB610M-1CH meadow.1 TB610M-1CH.2 || { fail "$name" "no two hidraw nodes"; return; }
  ctl /tmp/list2.out list
  rc=$?
  ctl /tmp/list2.json --json list
  if [ $rc -ne 0 ] || [ "$CTL_RC" -ne 0 ]; then
    fail "$name" "list exited $rc, --json list $CTL_RC"
  elif ! grep -q "node $N1 " /tmp/list2.out || ! grep -q "node $N2 " /tmp/list2.out; then
    fail "$name" "list does not show both $N1 and $N2"
  elif ! grep -qF '   board meadow  port kestrel-sim/meadow.1  serial KSIM0001' /tmp/list2.out ||
    ! grep -qF '   board TB610M-1CH  port kestrel-sim/TB610M-1CH.2  serial KSIM0002' /tmp/list2.out; then
    fail "$name" "list does not show each card's board, port and serial"
  elif ! grep -qF '"serial": "KSIM0001"' /tmp/list2.json || ! grep -qF '"serial": "KSIM0002"' /tmp/list2.json ||
    ! grep -qF "\"node\": \"$N1\"" /tmp/list2.json || ! grep -qF "\"node\": \"$N2\"" /tmp/list2.json; then
    fail "$name" "list --json does not carry both nodes and serials"
  elif ! ctl /tmp/st1.out --card kestrel-sim/meadow.1 status || ! grep -qx "board         meadow" /tmp/st1.out; then
    fail "$name" "--card kestrel-sim/meadow.1 did not reach the meadow card (exit $CTL_RC)"
  elif ! ctl /tmp/st2.out --card kestrel-sim/TB610M-1CH.2 status || ! grep -qx "board         TB610M-1CH" /tmp/st2.out; then
    fail "$name" "--card kestrel-sim/TB610M-1CH.2 did not reach the TB610M-1CH card (exit $CTL_RC)"
  else
    pass "$name"
  fi
  stop_card
}

# Two cards of one board from one kestrel-sim, upgraded in turn, each named by its port: both
# end verified, and the second upgrade finds its card although the first one restarted.
scenario_two_cards_upgrade() {
  name="two-cards-upgrade"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_cards meadow,meadow meadow.1 meadow.2 || { fail "$name" "no two hidraw nodes"; return; }
  result=""
  for port in kestrel-sim/meadow.1 kestrel-sim/meadow.2; do
    if ! ctl /tmp/up2.out --yes --card "$port" upgrade fpga "$IMAGES/fpga.bit"; then
      result="upgrade of $port exited $CTL_RC"
      break
    elif ! grep -q '^upgrade OK!' /tmp/up2.out || ! grep -q '^FPGA version ' /tmp/up2.out; then
      result="kestrelctl did not report the upgrade of $port done and verified"
      break
    fi
  done
  if [ -n "$result" ]; then fail "$name" "$result"; else pass "$name"; fi
  stop_card
}

# Two cards from one kestrel-sim upgraded at once by one kestrelctl --card all: both go through
# their own check and flash channel, restart, come back as new hidraw devices and are verified by
# what they then report.
scenario_two_cards_upgrade_all() {
  name="two-cards-upgrade-all"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_cards meadow,meadow meadow.1 meadow.2 || { fail "$name" "no two hidraw nodes"; return; }
  ctl /tmp/upall.out --json --yes --card all upgrade firmware "$IMAGES/usb-meadow.img"
  rc=$?
  verified=$(grep -c '"verified": *true' /tmp/upall.out)
  restarts=$(grep -c '^kestrel-sim: restarting into the new image' /tmp/sim.out)
  if [ $rc -ne 0 ]; then
    fail "$name" "upgrade --card all exited $rc"
    # What the simulator and the kernel saw: the cards' restarts and the nodes there are now.
    echo "vm: kestrel-sim said:"
    cat /tmp/sim.out
    for u in /sys/class/hidraw/*/device/uevent; do echo "vm: $u: $(grep -h 'HID_PHYS\|HID_UNIQ' "$u" | tr '\n' ' ')"; done
  elif ! grep -q "\"node\": *\"$N1\"" /tmp/upall.out || ! grep -q "\"node\": *\"$N2\"" /tmp/upall.out; then
    fail "$name" "the summary does not name both $N1 and $N2"
  elif [ "$verified" -ne 2 ]; then
    fail "$name" "$verified of 2 cards verified"
  elif [ "$restarts" -ne 2 ]; then
    fail "$name" "$restarts of 2 cards restarted"
  else
    pass "$name"
  fi
  stop_card
}

# One of two cards of one board upgraded by its port while the other stays attached: the card that
# comes back (as a new hidraw device) is the upgraded one, found by its port, never the other card
# of its board, and it is verified by what it then reports.
scenario_one_of_two_cards() {
  name="one-of-two-cards-verified"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_cards meadow,meadow meadow.1 meadow.2 || { fail "$name" "no two hidraw nodes"; return; }
  ctl /tmp/one.out --json --yes --card kestrel-sim/meadow.2 upgrade firmware "$IMAGES/usb-meadow.img"
  rc=$?
  restarts=$(grep -c '^kestrel-sim: restarting into the new image' /tmp/sim.out)
  if [ $rc -ne 0 ]; then
    fail "$name" "upgrade exited $rc: $(grep -o '"verify": *"[^"]*"' /tmp/one.out)"
  elif ! grep -q '"verified": *true' /tmp/one.out; then
    fail "$name" "not verified: $(grep -o '"verify": *"[^"]*"' /tmp/one.out)"
  elif [ "$restarts" -ne 1 ]; then
    fail "$name" "$restarts cards restarted, not 1"
  else
    pass "$name"
  fi
  stop_card
}

# ---- Settings -------------------------------------------------------------------------------

# A setting stored in the card and read back by a second run of kestrelctl: half rate and the
# default size go to the card in command 22; the next attach reads them back with command 21
# (answer payload byte 0 half rate, byte 1 default size) and status shows the size.
scenario_settings() {
  name="settings-TB610R-1CH"
  start_card TB610R-1CH || { fail "$name" "no hidraw node"; return; }
  if ! ctl /tmp/set1.out --trace --card "$NODE" config half-rate on; then
    fail "$name" "config half-rate on exited $CTL_RC"
  elif ! same_reports TB610R-1CH /tmp/set1.out.err config half-rate on; then
    fail "$name" "the reports differ from those of the in-process card: $DIFF"
  elif ! ctl /tmp/set2.out --card "$NODE" config default-size "1280 X 720"; then
    fail "$name" "config default-size exited $CTL_RC"
  elif ! ctl /tmp/get.out --trace --json --card "$NODE" status; then
    fail "$name" "status --json exited $CTL_RC"
  elif ! grep -q '"default_size": *"[^"]*1280 X 720' /tmp/get.out; then
    fail "$name" "status --json does not show the default size 1280 X 720"
  # The command 21 answer: 09 seq 15 00, len 32 (20 00), checksum, then half rate = 01.
  elif ! grep -qE '^< input id=9 size=265 09 .. 15 00 20 00 .. .. 01 ' /tmp/get.out.err; then
    fail "$name" "the card's configuration record does not hold half rate on"
  else
    pass "$name"
  fi
  stop_card
}

# ---- Upgrades -------------------------------------------------------------------------------

# An FPGA bitstream through the flash channel (meadow offers it): the card verifies the written
# range against the host's CRC.
scenario_upgrade_fpga() {
  name="upgrade-fpga-flash-channel"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_card meadow || { fail "$name" "no hidraw node"; return; }
  ctl /tmp/up.out --trace --yes --card "$NODE" upgrade fpga "$IMAGES/fpga.bit"
  rc=$?
  sim_say storage
  if [ $rc -ne 0 ]; then
    fail "$name" "upgrade exited $rc"
  elif ! grep -q '^upgrade OK! via flash-channel' /tmp/up.out; then
    fail "$name" "kestrelctl did not report the upgrade done through the flash channel"
  elif ! grep -q '^> output id=7 size=264 ' /tmp/up.out.err; then
    fail "$name" "the trace shows no flash channel request (output 7)"
  elif [ "$(field flash-channel pages)" != $(($(wc -c <"$IMAGES/fpga.bit") / 256)) ]; then
    fail "$name" "the card programmed $(field flash-channel pages) pages"
  elif [ "$(field flash-channel matched)" != 1 ]; then
    fail "$name" "the card did not verify the image: $(field flash-channel verifies) verifies, $(field flash-channel matched) matched"
  elif ! grep -q '^FPGA version ' /tmp/up.out; then
    fail "$name" "kestrelctl did not report the FPGA version the card came back with"
  else
    pass "$name"
  fi
  stop_card
}

# A USB-controller image through the flash channel (meadow): the card restarts after the unlock,
# leaves the bus, comes back as a new hidraw device running the image, and kestrelctl says so.
scenario_upgrade_usb_flash() {
  name="upgrade-usb-flash-channel-verified"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_card meadow || { fail "$name" "no hidraw node"; return; }
  ctl /tmp/up.out --json --yes --card "$NODE" upgrade firmware "$IMAGES/usb-meadow.img"
  rc=$?
  if [ $rc -ne 0 ]; then
    fail "$name" "upgrade exited $rc"
  elif ! grep -q '"path": *"flash-channel"' /tmp/up.out; then
    fail "$name" "the upgrade did not go through the flash channel"
  elif ! grep -q '"verified": *true' /tmp/up.out; then
    fail "$name" "the card did not come back running the image"
  elif ! grep -q '^kestrel-sim: restarting into the new image' /tmp/sim.out; then
    fail "$name" "the card never restarted"
  else
    pass "$name"
  fi
  stop_card
}

# A USB-controller image through the HID download (TB610M-1CH has no flash channel): what the
# card's flash holds afterwards is the image, byte for byte.
scenario_upgrade_usb() {
  name="upgrade-usb-hid-download"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_card TB610M-1CH || { fail "$name" "no hidraw node"; return; }
  img="$IMAGES/usb-TB610M-1CH.img"
  size=$(wc -c <"$img")
  ctl /tmp/up.out --trace --yes --card "$NODE" upgrade firmware "$img"
  rc=$?
  sim_say storage
  lost=$(field download lost) bad=$(field download bad) bytes=$(field download bytes)
  sim_say save 0 "$size" /tmp/card.img
  if [ $rc -ne 0 ]; then
    fail "$name" "upgrade exited $rc"
  elif ! grep -q '^upgrade OK! via hid-download' /tmp/up.out; then
    fail "$name" "kestrelctl did not report the upgrade done through the HID download"
  elif ! grep -q '^> output id=4 size=261 ' /tmp/up.out.err; then
    fail "$name" "the trace shows no download page (output 4)"
  elif [ "$lost" != 0 ] || [ "$bad" != 0 ]; then
    fail "$name" "the card lost $lost pages and refused $bad reports"
  elif [ "$bytes" != "$size" ]; then
    fail "$name" "the card took $bytes bytes of $size"
  elif ! cmp "$img" /tmp/card.img; then
    fail "$name" "the card's flash does not hold the image"
  elif ! grep -qx 'verified' /tmp/up.out; then
    fail "$name" "the card did not come back running the image (no verified end)"
  else
    pass "$name"
  fi
  stop_card
}

# ---- Asynchronous reports -------------------------------------------------------------------

# Debug text and an event record that the card sends on its own reach kestrelctl's reader through
# the hidraw node's read queue, and from there the log and the window: meadow says so with link
# flag 0x08, TB610R-1CH with 0x40.
scenario_async() {
  board="$1" name="async-$1"
  start_card "$board" || { fail "$name" "no hidraw node"; return; }
  echo "vm: \$ kestrelctl --trace log --seconds 8"
  timeout "$CTL_TIMEOUT" kestrelctl --trace log --seconds 8 >/tmp/log.out 2>/tmp/log.out.err &
  ctl_pid=$!
  # The reader is reading once the first frame event (72, once a second) has come through.
  ticked() { grep -q '^< interrupt id=2 ' /tmp/log.out.err; }
  wait_for 15 ticked
  sim_say text "vm: hello from the $board card"
  sim_say event 1
  wait "$ctl_pid"
  rc=$?
  show /tmp/log.out.err
  show /tmp/log.out
  if [ $rc -ne 0 ]; then
    fail "$name" "log exited $rc"
  elif ! grep -q '^< interrupt id=8 size=264 ' /tmp/log.out.err; then
    fail "$name" "no debug text report (interrupt 8) in the trace"
  elif ! grep -q "vm: hello from the $board card" /tmp/log.out; then
    fail "$name" "the debug text did not reach the log"
  elif ! grep -q 'intr event 00000001' /tmp/log.out; then
    fail "$name" "event 1 did not reach the window"
  else
    pass "$name"
  fi
  stop_card
}

# The frame events of rw820c (the board that answers the monitor query) make kestrelctl monitor
# print the card's frame timing records.
scenario_monitor() {
  name="monitor-rw820c"
  start_card rw820c || { fail "$name" "no hidraw node"; return; }
  ctl /tmp/mon.out --trace monitor --seconds 5
  records=$(grep -c 'queue: .* input: .* framerate:' /tmp/mon.out)
  events=$(grep -c '^< interrupt id=2 size=264 02 .. .. .. 5a 48 48 48 .. .. .. .. .. .. .. .. 48 00 ' /tmp/mon.out.err)
  if [ "$CTL_RC" -ne 0 ]; then
    fail "$name" "monitor exited $CTL_RC"
  elif [ "$events" -lt 2 ]; then
    fail "$name" "$events frame events (72) in 5 s"
  elif [ "$records" -lt 2 ]; then
    fail "$name" "$records frame timing records printed"
  else
    pass "$name"
  fi
  stop_card
}

# ---- The card leaves ------------------------------------------------------------------------

# The card pulled (kestrel-sim killed: the kernel sees /dev/uhid closed) while status --watch
# polls it: kestrelctl ends with a failure within seconds.
scenario_unplug_watch() {
  name="unplug-during-status-watch"
  start_card meadow || { fail "$name" "no hidraw node"; return; }
  timeout "$CTL_TIMEOUT" kestrelctl status --watch >/tmp/watch.out 2>&1 &
  ctl_pid=$!
  polled() { [ "$(grep -c '^board ' /tmp/watch.out)" -ge 2 ]; }
  wait_for 20 polled
  stop_card KILL
  t0=$(date +%s)
  ctl_gone() { ! kill -0 "$ctl_pid" 2>/dev/null; }
  wait_for 15 ctl_gone
  wait "$ctl_pid"
  rc=$?
  took=$(($(date +%s) - t0))
  show /tmp/watch.out
  echo "vm: kestrelctl exit $rc, ${took}s after the card left"
  if [ $rc -eq 0 ] || [ $rc -eq 124 ] || [ $rc -eq 143 ]; then
    fail "$name" "kestrelctl did not fail on its own (exit $rc)"
  elif [ $took -gt 10 ]; then
    fail "$name" "kestrelctl took ${took}s to notice"
  elif [ -e "$NODE" ]; then
    fail "$name" "$NODE is still there"
  else
    pass "$name"
  fi
}

# The card pulled in the middle of an FPGA upgrade: the upgrade fails, clearly and within seconds.
scenario_unplug_upgrade() {
  name="unplug-during-upgrade"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  start_card meadow || { fail "$name" "no hidraw node"; return; }
  echo "vm: \$ kestrelctl --trace --yes upgrade fpga fpga-large.bit"
  timeout "$CTL_TIMEOUT" kestrelctl --trace --yes --card "$NODE" upgrade fpga "$IMAGES/fpga-large.bit" \
    >/tmp/up.out 2>/tmp/up.out.err &
  ctl_pid=$!
  writing() { [ "$(grep -c '^> output id=7 ' /tmp/up.out.err)" -ge 64 ]; }
  wait_for 30 writing
  stop_card KILL
  t0=$(date +%s)
  ctl_gone() { ! kill -0 "$ctl_pid" 2>/dev/null; }
  wait_for 20 ctl_gone
  wait "$ctl_pid"
  rc=$?
  took=$(($(date +%s) - t0))
  show /tmp/up.out.err
  show /tmp/up.out
  echo "vm: kestrelctl exit $rc, ${took}s after the card left"
  if ! writing; then
    fail "$name" "the upgrade never got under way"
  elif [ $rc -eq 0 ] || [ $rc -eq 124 ] || [ $rc -eq 143 ]; then
    fail "$name" "kestrelctl did not fail on its own (exit $rc)"
  elif [ $took -gt 15 ]; then
    fail "$name" "kestrelctl took ${took}s to notice"
  elif ! grep -q 'FAILED!' /tmp/up.out /tmp/up.out.err; then
    fail "$name" "kestrelctl did not say FAILED!"
  else
    pass "$name"
  fi
}

# ---- One card, several programs --------------------------------------------------------------

# The mark an upgrading program leaves in its card's lock file ("upgrade kestrelctl PID"), from
# whichever lock folder this guest gives (/run/lock, else /tmp).
upgrade_mark() { MARK=$(cat /run/lock/kestrel-card-*.lock /tmp/kestrel-card-*.lock 2>/dev/null | grep '^upgrade ' | head -n 1); [ -n "$MARK" ]; }

# While one kestrelctl upgrades the card, a second program sends nothing and is told who holds
# the card: a setting, a write of the configuration record, and a second upgrade, --force or not.
scenario_owner_refused() {
  name="owner-second-program-refused" name2="owner-second-upgrade-refused"
  # A slow erase (the host waits for each block by asking): the upgrade lasts long enough for
  # four more programs to try the card.
  start_card TB610M-1CH --erase-ms 60 || { fail "$name" "no hidraw node"; fail "$name2" "no hidraw node"; return; }
  echo "vm: \$ kestrelctl --yes upgrade fpga fpga-large.bit (in the background)"
  timeout 120 kestrelctl --yes --card "$NODE" upgrade fpga "$IMAGES/fpga-large.bit" >/tmp/first.out 2>&1 &
  first=$!
  if ! wait_for 30 upgrade_mark; then
    fail "$name" "the upgrade never marked the card as taken"
    fail "$name2" "the upgrade never marked the card as taken"
    wait "$first"
    stop_card
    return
  fi
  pid=${MARK##* }
  echo "vm: the card's lock file says: $MARK"
  busy="card busy: an upgrade is under way (kestrelctl, pid $pid)"
  # All four at once, while the upgrade surely runs.
  rm -f /tmp/second*.rc
  i=0
  for args in "--trace --card $NODE input 1" "--trace --card $NODE config half-rate on" \
              "--yes --card $NODE upgrade firmware $IMAGES/usb-TB610M-1CH.img" \
              "--yes --force --card $NODE upgrade firmware $IMAGES/usb-TB610M-1CH.img"; do
    i=$((i + 1))
    echo "vm: \$ kestrelctl $args (beside it)"
    # shellcheck disable=SC2086
    (timeout "$CTL_TIMEOUT" kestrelctl $args >/tmp/second$i.out 2>/tmp/second$i.out.err; echo $? >/tmp/second$i.rc) &
  done
  wait_for 60 test -e /tmp/second1.rc -a -e /tmp/second2.rc -a -e /tmp/second3.rc -a -e /tmp/second4.rc
  bad="" bad2=""
  for i in 1 2 3 4; do
    show /tmp/second$i.out.err
    rc=$(cat /tmp/second$i.rc 2>/dev/null)
    what="program $i"
    if [ "$rc" != 5 ]; then what="$what exited $rc"
    elif ! grep -qF "$busy" /tmp/second$i.out.err; then what="$what did not say '$busy'"
    elif grep -q '^> ' /tmp/second$i.out.err; then what="$what sent a report"
    else what=""
    fi
    if [ -n "$what" ] && [ $i -le 2 ]; then bad="$bad; $what"; fi
    if [ -n "$what" ] && [ $i -gt 2 ]; then bad2="$bad2; $what"; fi
  done
  rm -f /tmp/second*.rc
  wait "$first"
  rc=$?
  show /tmp/first.out
  [ $rc -eq 0 ] || bad="$bad; the upgrade itself exited $rc"
  [ $rc -eq 0 ] || bad2="$bad2; the upgrade itself exited $rc"
  if [ -n "$bad" ]; then fail "$name" "${bad#; }"; else pass "$name"; fi
  if [ -n "$bad2" ]; then fail "$name2" "${bad2#; }"; else pass "$name2"; fi
  stop_card
}

# What an open window does every second (a status poll) beside an upgrade through the HID
# download: the poll waits its turn, and the upgrade ends verified.
scenario_owner_watch() {
  name="owner-status-watch-beside-upgrade"
  start_card TB610M-1CH || { fail "$name" "no hidraw node"; return; }
  timeout "$CTL_TIMEOUT" kestrelctl --card "$NODE" status --watch >/tmp/watch.out 2>&1 &
  watch=$!
  sleep 2
  ctl /tmp/up.out --yes --card "$NODE" upgrade firmware "$IMAGES/usb-TB610M-1CH.img"
  rc=$?
  kill -INT "$watch" 2>/dev/null
  wait "$watch"
  if [ $rc -ne 0 ]; then
    fail "$name" "the upgrade exited $rc beside the watch"
  elif ! grep -qx 'verified' /tmp/up.out; then
    fail "$name" "the upgrade did not end verified"
  else
    pass "$name"
  fi
  stop_card
}

# ---- Arrival and removal --------------------------------------------------------------------

# The hidraw backend's hotplug monitor reports the card's node arriving and leaving: from the
# kernel's uevents while no udev daemon runs, from udevd's once it does.
scenario_hotplug() {
  name="$1" node=""
  rm -f /tmp/hp.out
  kestrel-vm-hotplug --seconds 30 --events 2 >/tmp/hp.out 2>&1 &
  hp=$!
  listening() { grep -q '^ready' /tmp/hp.out || grep -q 'no hotplug monitor' /tmp/hp.out; }
  wait_for 10 listening
  if start_card TB610R-1CH; then
    node="$NODE"
    arrived() { grep -q "^arrival $node\$" /tmp/hp.out; }
    wait_for 10 arrived
    stop_card TERM
    echo "vm: kestrel-sim exit $SIM_RC"
  fi
  hp_gone() { ! kill -0 "$hp" 2>/dev/null; }
  wait_for 15 hp_gone || kill "$hp"
  wait "$hp"
  hp_rc=$?
  cat /tmp/hp.out
  if [ -z "$node" ]; then
    fail "$name" "no hidraw node"
  elif [ $hp_rc -eq 2 ]; then
    fail "$name" "the hidraw backend has no hotplug monitor"
  elif ! grep -q "^arrival $node\$" /tmp/hp.out; then
    fail "$name" "no arrival of $node"
  elif ! grep -q "^removal $node\$" /tmp/hp.out; then
    fail "$name" "no removal of $node"
  elif [ "$SIM_RC" -ne 0 ]; then
    fail "$name" "kestrel-sim ended with $SIM_RC after SIGTERM (expected 0)"
  else
    pass "$name"
  fi
}

scenario_hotplug_udevd() {
  name="hotplug-with-udevd"
  if [ ! -x /lib/systemd/systemd-udevd ]; then
    skip "$name" "no systemd-udevd in the guest (package udev)"
    return
  fi
  /lib/systemd/systemd-udevd --daemon --resolve-names=never
  control() { [ -S /run/udev/control ]; }
  if ! wait_for 10 control; then
    fail "$name" "systemd-udevd did not start"
    return
  fi
  echo "vm: systemd-udevd runs"
  scenario_hotplug "$name"
  udevadm control --exit
}

# uhid drops an event that finds its queue of 32 full (and says so in the kernel log), while the
# host's call has succeeded: the bridge must have kept up through every scenario so far. (Not
# after a card pulled mid-upgrade: the host's pages then pile up until the kernel has let go of
# the device, and are rightly dropped.)
scenario_uhid_queue() {
  name="uhid-queue-never-full"
  dropped=$(dmesg | grep -c 'Output queue is full')
  if [ "$dropped" -ne 0 ]; then
    fail "$name" "uhid dropped $dropped events: $(dmesg | grep -m1 'Output queue is full')"
  else
    pass "$name"
  fi
}

# ---- Rescue of a card in boot mode ----------------------------------------------------------

# The card's controller in boot mode as a real USB device (a FunctionFS gadget on dummy_hcd,
# 04b4:00f3, configured through configfs):
# kestrelctl rescue loads the boot image over libusb and the kernel's USB stack, the device leaves
# the bus and the card of the image's board comes back on the same port (kestrel-sim --gadget; behind
# uhid where the guest cannot make cards on USB); --flash then writes the image
# to the card's flash through the upgrade, to a verified end.
boot_device_present() { grep -qx 00f3 /sys/bus/usb/devices/*/idProduct 2>/dev/null; }
scenario_rescue() {
  name="rescue-boot-mode-flash-verified"
  command -v kestrel-vm-bootrom >/dev/null || { skip "$name" "no kestrel-vm-bootrom in the guest"; return; }
  [ -d /sys/module/usb_f_fs ] || { skip "$name" "no FunctionFS module in this kernel"; return; }
  [ -d /sys/class/udc/dummy_udc.0 ] || { skip "$name" "no dummy_hcd UDC"; return; }
  mkdir -p /sys/kernel/config /dev/ffs-boot
  grep -q ' /sys/kernel/config ' /proc/mounts || mount -t configfs none /sys/kernel/config
  g=/sys/kernel/config/usb_gadget/boot
  if ! { mkdir $g && echo 0x04b4 >$g/idVendor && echo 0x00f3 >$g/idProduct && mkdir $g/configs/c.1 &&
         mkdir $g/functions/ffs.boot && ln -s $g/functions/ffs.boot $g/configs/c.1/ &&
         mount -t functionfs boot /dev/ffs-boot; }; then
    fail "$name" "cannot set up the gadget in configfs"
    return
  fi
  kestrel-vm-bootrom /dev/ffs-boot $g dummy_udc.0 </dev/null >/tmp/bootrom.out 2>&1 &
  SIM=$!
  if ! wait_for 10 boot_device_present; then
    fail "$name" "no 04b4:00f3 device appeared: $(tr '\n' ' ' </tmp/bootrom.out)"
  else
    ctl /tmp/rescue.out --json --yes rescue --flash "$IMAGES/boot-meadow.img"
    rc=$?
    echo "vm: the boot ROM said:"
    cat /tmp/bootrom.out
    if [ $rc -ne 0 ]; then
      fail "$name" "rescue exited $rc"
    elif ! grep -q '"started": *true' /tmp/rescue.out; then
      fail "$name" "the image was not loaded and started"
    elif ! grep -q '"path": *"flash-channel"' /tmp/rescue.out; then
      fail "$name" "the flash write did not go through the flash channel"
    elif ! grep -q '"verified": *true' /tmp/rescue.out; then
      fail "$name" "the card did not come back running the image"
    elif boot_device_present; then
      fail "$name" "the device in boot mode is still on the bus"
    else
      pass "$name"
    fi
    # Where the guest makes cards on USB, the rescued card comes back on the boot device's port.
    if [ -z "$(usb_missing)" ]; then
      if [ $rc -eq 0 ] && wait_for 10 usb_node 1-1 && [ "$(cat /sys/bus/usb/devices/1-1/idProduct)" = 6912 ]; then
        pass usb-card-rescue-same-port "the meadow card (28e9:6912) is back on port 1-1 as $NODE"
      else
        fail usb-card-rescue-same-port "no meadow card on port 1-1 after the rescue (rescue exit $rc)"
      fi
    fi
  fi
  # By now kestrel-sim (the card it became), or the boot ROM if it never started.
  kill -TERM "$SIM" 2>/dev/null
  wait_for 10 gone || kill -KILL "$SIM" 2>/dev/null
  wait "$SIM" 2>/dev/null
  umount /dev/ffs-boot 2>/dev/null
}

# ---- The card on real USB ------------------------------------------------------------------

# kestrel-sim --gadget makes each card a USB device on dummy_hcd (its HID interface on interface
# 2, FunctionFS): the host's usbhid enumerates it as a card on a cable, and kestrelctl meets the
# kernel's USB topology: port paths, serial strings, interface numbers, the capture node looked
# for on the same USB device, re-enumeration on the same port. Interfaces 0 and 1 hold no video
# function: usb_f_uvc streams only over isochronous endpoints, which dummy_hcd lacks.

# Why the cards on USB cannot be made in this guest; "" when they can.
usb_missing() {
  for m in usb_f_fs usbhid; do
    [ -d /sys/module/$m ] || { echo "no $m module in this kernel"; return; }
  done
  [ -d /sys/class/udc/dummy_udc.0 ] || { echo "no dummy_hcd device controller"; return; }
  [ -d /sys/class/udc/dummy_udc.1 ] || echo "dummy_hcd has one controller, not two (num=2)"
}

# usb_node PORT: NODE becomes the hidraw node of interface 2 of the USB device on PORT.
usb_node() {
  NODE=""
  for h in /sys/bus/usb/devices/$1/$1:1.2/*/hidraw/hidraw*; do
    [ -c "/dev/${h##*/}" ] && NODE="/dev/${h##*/}"
  done
  [ -n "$NODE" ]
}

# start_gadget BOARDS PORTS [ARGS...]: kestrel-sim --gadget BOARDS ARGS, its console on fd 3 and
# its output in /tmp/sim.out; waits (20 s, enumeration under emulation is slow) for the hidraw
# node of each port in PORTS (space-separated): N1, N2 are their nodes, NODE the first one.
start_gadget() {
  boards="$1" ports="$2"
  shift 2
  rm -f /tmp/sim.in /tmp/sim.out
  mkfifo /tmp/sim.in
  kestrel-sim --gadget "$boards" "$@" </tmp/sim.in >/tmp/sim.out 2>&1 &
  SIM=$!
  exec 3>/tmp/sim.in
  N1="" N2=""
  for port in $ports; do
    if ! wait_for 20 usb_node "$port"; then
      echo "vm: no hidraw node on USB port $port; kestrel-sim said:"
      cat /tmp/sim.out
      dmesg | tail -n 20
      stop_card
      return 1
    fi
    if [ -z "$N1" ]; then N1=$NODE; else N2=$NODE; fi
    echo "vm: $boards on USB port $port is $NODE ($(cat /sys/bus/usb/devices/$port/idVendor):$(cat /sys/bus/usb/devices/$port/idProduct) serial $(cat /sys/bus/usb/devices/$port/serial))"
  done
  NODE=$N1
  return 0
}

# The USB device's sysfs as the host sees it, for the platform layer's recorded trees.
show_usb_tree() {
  echo "vm: sysfs of USB device $1:"
  for d in /sys/bus/usb/devices/$1 /sys/bus/usb/devices/$1/$1:1.*; do
    echo "  $(readlink -f "$d")"
    for a in idVendor idProduct bcdDevice serial product bInterfaceNumber bInterfaceClass; do
      [ -r "$d/$a" ] && echo "    $a=$(cat "$d/$a")"
    done
    grep -h '^DEVTYPE=' "$d/uevent" 2>/dev/null | sed 's/^/    /'
  done
  for h in /sys/bus/usb/devices/$1/$1:1.2/*/hidraw/hidraw*; do
    [ -e "$h" ] && echo "  $(readlink -f "$h")"
  done
  grep -h '^HID_' /sys/bus/usb/devices/$1/$1:1.2/*/uevent 2>/dev/null | sed 's/^/    /'
}

# One card on port 1-1: list shows its port path, its serial from the string descriptor, its node
# and its interface number (mi_02); --card 1-1 reaches it; status and a setting go over usbhid's
# control pipe with the same report kinds as the in-process card.
scenario_usb_list_status() {
  name="usb-card-list-status-setting"
  why=$(usb_missing)
  case "$why" in ""|*num=2*) ;; *) skip "$name" "$why"; return ;; esac
  start_gadget TB610R-1CH 1-1 || { fail "$name" "no hidraw node on port 1-1"; return; }
  show_usb_tree 1-1
  version=$(sed -n "s/^kestrel-sim: TB610R-1CH:\(.*\) on USB as .*/\1/p" /tmp/sim.out)
  ctl /tmp/ul.out list
  rc=$?
  ctl /tmp/ul.json --json list
  if [ $rc -ne 0 ] || [ "$CTL_RC" -ne 0 ]; then
    fail "$name" "list exited $rc, --json list $CTL_RC"
  elif ! grep -q "node $NODE  vid 04b4 pid 003d" /tmp/ul.out; then
    fail "$name" "list does not show $NODE with vid 04b4 pid 003d"
  elif ! grep -qF '   board TB610R-1CH  port 1-1  serial KSIM0001' /tmp/ul.out; then
    fail "$name" "list does not show the board TB610R-1CH on port 1-1 with the serial KSIM0001"
  elif ! grep -qF 'path \\?\hid#vid_04b4&pid_003d&mi_02#1-1&' /tmp/ul.out; then
    fail "$name" "list shows no interface path of interface 2 (mi_02) on 1-1"
  elif ! grep -qF '"port": "1-1"' /tmp/ul.json || ! grep -qF "\"node\": \"$NODE\"" /tmp/ul.json; then
    fail "$name" "list --json does not carry the port 1-1 and the node $NODE"
  elif ! ctl /tmp/us.out --trace --card 1-1 status; then
    fail "$name" "--card 1-1 status exited $CTL_RC"
  elif ! grep -qx "board         TB610R-1CH" /tmp/us.out || ! grep -qF "version       $version" /tmp/us.out; then
    fail "$name" "status does not show the board TB610R-1CH with the version '$version'"
  elif ! grep -q '^> output id=11 size=265 ' /tmp/us.out.err || ! grep -q '^< input id=9 size=265 ' /tmp/us.out.err; then
    fail "$name" "the trace shows no request on output 11 answered on input 9"
  elif ! same_reports TB610R-1CH /tmp/us.out.err status; then
    fail "$name" "status: the reports differ from those of the in-process card: $DIFF"
  elif ! ctl /tmp/uset.out --trace --card 1-1 config half-rate on; then
    fail "$name" "--card 1-1 config half-rate on exited $CTL_RC"
  elif ! same_reports TB610R-1CH /tmp/uset.out.err config half-rate on; then
    fail "$name" "config: the reports differ from those of the in-process card: $DIFF"
  elif ! ctl /tmp/uget.out --trace --json --card 1-1 status; then
    fail "$name" "status --json exited $CTL_RC"
  elif ! grep -qE '^< input id=9 size=265 09 .. 15 00 20 00 .. .. 01 ' /tmp/uget.out.err; then
    fail "$name" "the card's configuration record does not hold half rate on"
  else
    pass "$name" "port 1-1, serial KSIM0001, $NODE on interface 2"
  fi
  usb_snapshot_node
  usb_udev_rule
  stop_card
}

# The capture node is looked for on the card's own USB device, found from its HID interface: the
# gadget card has no video function (see above), so snapshot must say that port 1-1 has no capture
# node, and must not take vivid's (present all along, with no USB parent). Which node is taken
# when the card's USB device has one is checked on recorded sysfs trees (video_node_test).
usb_snapshot_node() {
  name="usb-card-capture-node"
  vivid=""
  for v in /sys/class/video4linux/video*; do
    [ "$(cat "$v/name" 2>/dev/null)" = "vivid-000-vid-cap" ] && vivid="/dev/${v##*/}"
  done
  ctl /tmp/usnap.json --json --card 1-1 snapshot --timeout 2 --out /tmp/usnap.png
  rc=$CTL_RC
  if [ $rc -eq 0 ]; then
    fail "$name" "snapshot took a picture from $(grep -o '"source": *"[^"]*"' /tmp/usnap.json), and port 1-1 has no video function"
  elif [ -n "$vivid" ] && grep -qF "$vivid" /tmp/usnap.json; then
    fail "$name" "snapshot took vivid's $vivid"
  elif ! grep -qF 'no video capture node on the card'"'"'s USB device (1-1)' /tmp/usnap.json; then
    fail "$name" "snapshot exited $rc without saying that USB device 1-1 has no capture node"
  else
    pass "$name" "no capture node on USB device 1-1 (exit $rc), vivid's ${vivid:-node} not taken"
  fi
}

# The udev rule against the real sysfs tree: its ATTRS{idVendor}/ATTRS{idProduct} matches reach
# the USB device above the card's hidraw node, and the node gets the uaccess tag.
usb_udev_rule() {
  name="usb-card-udev-rule"
  if [ ! -r /etc/udev/rules.d/70-kestrel.rules ]; then
    fail "$name" "the rule file is not in the guest"
    return
  fi
  udevadm test --action=add "/sys/class/hidraw/${NODE##*/}" >/tmp/udev.out 2>&1
  grep -E 'kestrel|TAGS|DEVNAME' /tmp/udev.out
  if grep -qE '^(CURRENT_)?TAGS=.*:uaccess:' /tmp/udev.out; then
    pass "$name" "${NODE##*/} on 04b4:003d tagged uaccess"
  else
    fail "$name" "udevadm test gave ${NODE##*/} no uaccess tag: $(tail -n 3 /tmp/udev.out | tr '\n' ' ')"
  fi
}

# An upgrade of a card on USB: it restarts, leaves the bus (a disconnect on its port) and comes
# back re-enumerated on the same port, where kestrelctl finds it and verifies it.
scenario_usb_upgrade() {
  board="$1" img="$2" path="$3" name="usb-card-upgrade-$3"
  has_upgrade || { skip "$name" "kestrelctl has no upgrade command yet"; return; }
  why=$(usb_missing)
  case "$why" in ""|*num=2*) ;; *) skip "$name" "$why"; return ;; esac
  start_gadget "$board" 1-1 || { fail "$name" "no hidraw node on port 1-1"; return; }
  devnum=$(cat /sys/bus/usb/devices/1-1/devnum)
  ctl /tmp/uup.out --json --yes --card 1-1 upgrade firmware "$img"
  rc=$?
  now=$(cat /sys/bus/usb/devices/1-1/devnum 2>/dev/null)
  if [ $rc -ne 0 ]; then
    fail "$name" "upgrade exited $rc"
  elif ! grep -q "\"path\": *\"$path\"" /tmp/uup.out; then
    fail "$name" "the upgrade did not go through $path"
  elif ! grep -q '^kestrel-sim: restarting into the new image' /tmp/sim.out; then
    fail "$name" "the card never restarted"
  elif [ -z "$now" ] || [ "$now" = "$devnum" ]; then
    fail "$name" "the card was not enumerated again on 1-1 (device number $devnum, now ${now:-none})"
  elif ! grep -q '"verified": *true' /tmp/uup.out; then
    fail "$name" "the card did not come back verified: $(grep -o '"verify": *"[^"]*"' /tmp/uup.out)"
  else
    pass "$name" "re-enumerated on 1-1 (device $devnum, then $now) and verified"
  fi
  stop_card
}

# Two cards on two ports (two dummy_hcd buses): list tells them apart by port and serial, and
# --card with each port reaches that card and no other.
scenario_usb_two_ports() {
  name="usb-card-two-ports"
  why=$(usb_missing)
  [ -z "$why" ] || { skip "$name" "$why"; return; }
  start_gadget meadow,TB610M-1CH "1-1 2-1" || { fail "$name" "no hidraw nodes on ports 1-1 and 2-1"; return; }
  ctl /tmp/u2.out list
  if [ "$CTL_RC" -ne 0 ]; then
    fail "$name" "list exited $CTL_RC"
  elif ! grep -q "node $N1 " /tmp/u2.out || ! grep -q "node $N2 " /tmp/u2.out; then
    fail "$name" "list does not show both $N1 and $N2"
  elif ! grep -qF '   board meadow  port 1-1  serial KSIM0001' /tmp/u2.out ||
    ! grep -qF '   board TB610M-1CH  port 2-1  serial KSIM0002' /tmp/u2.out; then
    fail "$name" "list does not show the boards on ports 1-1 and 2-1 with their serials"
  elif ! ctl /tmp/u21.out --card 1-1 status || ! grep -qx "board         meadow" /tmp/u21.out; then
    fail "$name" "--card 1-1 did not reach the meadow card (exit $CTL_RC)"
  elif ! ctl /tmp/u22.out --card 2-1 status || ! grep -qx "board         TB610M-1CH" /tmp/u22.out; then
    fail "$name" "--card 2-1 did not reach the TB610M-1CH card (exit $CTL_RC)"
  else
    pass "$name" "meadow on 1-1 ($N1), TB610M-1CH on 2-1 ($N2)"
  fi
  stop_card
}

echo "vm: kernel $(uname -r); $(ls /dev/uhid); no udev daemon"
# The picture path on a real V4L2 node: the kernel's vivid test driver stands for a card's capture
# node (given with --video, as vivid has no USB parent). Frames in three layouts, each snapshot
# decoded again and compared with what kestrelctl said, and the node held by another program
# reported as busy.
scenario_picture() {
  name=picture-vivid
  if ! kestrelctl --help 2>&1 | grep -qE '^ +snapshot( |$)'; then
    skip $name "kestrelctl has no snapshot command"
    return
  fi
  if ! command -v kestrel-vm-picture >/dev/null; then
    skip $name "no kestrel-vm-picture in the guest (tests/vm/run --picture)"
    return
  fi
  node=""
  for v in /sys/class/video4linux/video*; do
    [ "$(cat "$v/name" 2>/dev/null)" = "vivid-000-vid-cap" ] && node="/dev/${v##*/}"
  done
  if [ -z "$node" ]; then
    skip $name "no vivid capture node (vivid missing from the kernel's modules?)"
    return
  fi
  for fmt in YUYV NV12 RGB24; do
    if ! ctl /tmp/pic.json --json snapshot --video "$node" --format $fmt --out /tmp/pic-$fmt.png; then
      fail $name "snapshot in $fmt: exit $CTL_RC"
      return
    fi
    if ! grep -q "\"format\": \"$fmt\"" /tmp/pic.json; then
      fail $name "the $fmt snapshot came in another layout"
      return
    fi
    w=$(sed -n 's/.*"width": \([0-9]*\).*/\1/p' /tmp/pic.json)
    h=$(sed -n 's/.*"height": \([0-9]*\).*/\1/p' /tmp/pic.json)
    luma=$(sed -n 's/.*"mean_luma": \([0-9.]*\).*/\1/p' /tmp/pic.json)
    if ! decoded=$(kestrel-vm-picture png /tmp/pic-$fmt.png); then
      fail $name "the $fmt snapshot does not decode"
      return
    fi
    echo "vm: $fmt: kestrelctl ${w}x${h} luma $luma, decoded $decoded"
    # The same size, the same mean luma (to the JSON's two decimals), and a picture, not black.
    if ! echo "$decoded $w $h $luma" | awk '{ split($1, s, "x"); d = $3 - $6; if (d < 0) d = -d;
         exit !(s[1] == $4 && s[2] == $5 && d < 0.02 && $3 > 10) }'; then
      fail $name "the $fmt snapshot decodes to $decoded, kestrelctl said ${w}x${h} luma $luma"
      return
    fi
  done
  # The holder is a second program streaming from the node. Whether it still held the node when
  # the snapshot ran is checked after: a holder that had already ended (seen under a loaded
  # emulator) proves nothing, and the attempt is made once more.
  for attempt in 1 2; do
    kestrel-vm-picture hold "$node" 30 >/tmp/hold.out 2>&1 &
    holder=$!
    if ! wait_for 10 grep -qs holding /tmp/hold.out; then
      kill $holder 2>/dev/null
      fail $name "the second program could not hold $node: $(cat /tmp/hold.out)"
      return
    fi
    rm -f /tmp/busy.png
    ctl /tmp/busy.json --json snapshot --video "$node" --out /tmp/busy.png
    rc=$CTL_RC
    held=0
    kill -0 $holder 2>/dev/null && held=1
    kill $holder 2>/dev/null
    wait $holder 2>/dev/null
    [ $held -eq 1 ] && break
    echo "vm: the holder had ended before the snapshot was checked: $(cat /tmp/hold.out)"
  done
  if [ $rc -ne 5 ] || ! grep -q 'in use by another program' /tmp/busy.json || [ -e /tmp/busy.png ]; then
    fail $name "a snapshot while another program held $node: exit $rc (holder still there: $held)"
    return
  fi
  pass $name "YUYV, NV12 and RGB24 captured, snapshots decoded; the held node said busy (exit 5)"
}

scenario_hotplug hotplug-without-udevd
scenario_list_status meadow 28e9:6912
scenario_list_status TB610R-1CH 04b4:003d
scenario_two_cards
scenario_two_cards_upgrade
scenario_two_cards_upgrade_all
scenario_one_of_two_cards
scenario_settings
scenario_async meadow
scenario_async TB610R-1CH
scenario_monitor
scenario_upgrade_fpga
scenario_upgrade_usb
scenario_upgrade_usb_flash
scenario_uhid_queue
scenario_unplug_watch
scenario_unplug_upgrade
scenario_owner_refused
scenario_owner_watch
scenario_rescue
scenario_hotplug_udevd
scenario_picture
scenario_usb_list_status
scenario_usb_upgrade meadow "$IMAGES/usb-meadow.img" flash-channel
scenario_usb_upgrade TB610M-1CH "$IMAGES/usb-TB610M-1CH.img" hid-download
scenario_usb_two_ports
