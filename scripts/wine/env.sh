# Sourced: a private, headless Wine prefix under the build folder, without Wine's own debug
# output. The prefix is made once, before any parallel run: new prefixes race.
wine_prefix_setup() {
  local build=$1
  export WINEPREFIX="$build/wine/prefix"
  export WINEDEBUG=-all
  # No Mono or Gecko installer prompts, no display.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
  fi
  # The server outlives the programs and holds their output pipes: started here, stopped by
  # wine_prefix_stop.
  wineserver -p </dev/null >/dev/null 2>&1
}

wine_prefix_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
}

# A folder holding a host, its stand-in libraries and the deliverables, as they sit on Windows.
wine_run_folder() {
  local folder=$1 hosts=$2 deliverables=$3
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$hosts"/*.dll "$hosts"/*.exe "$folder"/
  [ -f "$hosts/demo-signing.key" ] && cp "$hosts/demo-signing.key" "$folder"/
  cp "$deliverables"/*.dll "$folder"/
}
