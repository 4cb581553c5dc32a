# Shared by scripts/test, scripts/demo and scripts/fuzz: install the Debian
# packages the build needs, and make minisign keys that never leave the
# build directory.

# ensure_packages PACKAGE... : installs the missing ones (as root), or prints
# the one apt-get line to run and stops.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The packages every build of the launcher needs.
BUILD_PACKAGES=(cmake g++ ninja-build pkg-config libssl-dev zlib1g-dev libzip-dev libisal-dev
                libcurl4-openssl-dev minisign)

# ensure_key DIR : a minisign key pair without password in DIR (key.pub,
# key.sec), made once; prints the public key line.
ensure_key() {
  local dir=$1
  mkdir -p "$dir"
  if [ ! -f "$dir/key.sec" ] || [ ! -f "$dir/key.pub" ]; then
    rm -f "$dir/key.sec" "$dir/key.pub"
    minisign -G -W -p "$dir/key.pub" -s "$dir/key.sec" >/dev/null
  fi
  sed -n 2p "$dir/key.pub"
}
