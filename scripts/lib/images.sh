# Disk images attached through the bundle's hdiutil, for the shell scripts of
# the main job and its smoke test. Needs $tools (the bundle's tool folder).

attached=()

# Attaches an image and remembers its device; its mount point goes to $mounted.
attach() {
  local out
  out="$("$tools/hdiutil" attach "$1")" || return 1
  attached+=("${out%%$'\t'*}")
  mounted="${out##*$'\t'}"
}

# Detaches every image attached here, even when one is still in use.
detach_all() {
  local device
  for device in "${attached[@]}"; do "$tools/hdiutil" detach "$device" -force >/dev/null 2>&1 || true; done
  attached=()
}
