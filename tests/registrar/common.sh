# Shared by the registrar's black-box scripts (sourced after tests/serve/lib.sh).
# shellcheck shell=bash

# pbx_hold USER: a sed script for the PBX's configuration (zuv/upstream/testdata/kamailio.cfg)
# that holds USER's first REGISTER with a Contact to keep (after its digest check) for 5 s
# before it saves and answers, logging "zuv-pbx-held" as it starts, and drops the
# retransmissions of the held request (same Call-ID and CSeq).
pbx_hold() {
  sed "s/@USER@/$1/" <<'SED'
s/^loadmodule "ctl.so"$/&\nloadmodule "cfgutils.so"/
s/^\tif (!save("location")) {$/\tif ($fU == "@USER@" \&\& !($hdr(Contact) =~ "expires=0")) {\
\t\t$var(req) = $ci + "|" + $cs;\
\t\tif ($shv(held) == 1) {\
\t\t\tif ($var(req) == $shv(heldreq)) { exit; }\
\t\t} else {\
\t\t\t$shv(held) = 1;\
\t\t\t$shv(heldreq) = $var(req);\
\t\t\txlog("L_NOTICE", "zuv-pbx-held\\n");\
\t\t\tsleep("5");\
\t\t}\
\t}\
&/
SED
}

# wait_held LOG: waits until the PBX holds the REGISTER (see pbx_hold).
wait_held() {
  for _ in $(seq 100); do grep -q "zuv-pbx-held" "$1" && return 0; sleep 0.1; done
  die "the PBX never held the REGISTER"
}
