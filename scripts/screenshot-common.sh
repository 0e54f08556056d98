# Sourced by the screenshot scripts: a data folder whose image folder is
# already chosen, and a free port for the server, in $data and $port.
# Needs $work, a scratch folder inside the throw-away home.
data="$work/data"
mkdir -p "$data" "$HOME/Pictures/Quillmere"
printf '{\n  "outputDir": "%s",\n  "ltxBin": null,\n  "h3Bin": null\n}' \
  "$HOME/Pictures/Quillmere" >"$data/helper.json"
port=0
for candidate in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
((port)) || {
  echo "no free port found" >&2
  exit 1
}
