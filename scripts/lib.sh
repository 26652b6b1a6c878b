# Shared by the scripts: sourced, never run.

# Each phase says how long it took, so that a slow run shows where its time went.
phase_start=$SECONDS
run_start=$SECONDS
phase_done() {
  echo "== time: $1 $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

# install_packages WHO PACKAGE...: installs the Debian packages that are missing (as root),
# quietly when all are there. WHO names the script in its messages.
install_packages() {
  local who=$1
  shift
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} > 0)) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$who: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  echo "$who: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The downloaded packages are not needed once installed; the builds need the disk.
  apt-get clean
}
