#!/usr/bin/env bash
# Makes a release of the app bundle that the updater installs: the update archive, its Ed25519
# signature and the feed entry that announces it. Also makes the signing key and prints its public
# key in the form the bundle's Info.plist carries (KestrowUpdatePublicKey).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage:
  make-release.sh [--output DIR] [--appcast FILE] [--title TEXT] BUILD KEY URL
  make-release.sh --make-key KEY
  make-release.sh --public-key KEY
  make-release.sh --help

Makes a release of a built app bundle that the updater can install:
  BUILD  the bundle (e.g. build/default/Kestrow.app) or a build folder that holds Kestrow.app
  KEY    the Ed25519 private key (PEM) that signs releases; its public key must be the one in the
         installed builds' Info.plist (KestrowUpdatePublicKey), or they refuse the release
  URL    where the archive will be downloaded from (https:// or file://); a URL that ends with
         '/' is a folder, and the archive's name is added to it

Writes into DIR (default: the current folder), for the bundle's build B (its CFBundleVersion):
  <name>-B.tar.gz       the archive: a gzip tar whose one top-level folder is the bundle
  <name>-B.tar.gz.sig   the base64 Ed25519 signature of the whole archive
  <name>-B.item.xml     the feed's <item> for this release (build, URL, length, signature)
With --appcast FILE the item is also added to that feed (an RSS appcast), which is made when it
does not exist; a feed that already lists build B is left alone and the release fails.
--title TEXT is the title the update dialog shows (default: "<name> B").

--make-key KEY    makes a new Ed25519 private key at KEY (mode 0600, never overwritten) and
                  prints its public key
--public-key KEY  prints the public key of KEY as Info.plist wants it (base64 of its 32 bytes);
                  configure the build with -DKESTROW_UPDATE_PUBLIC_KEY=<it> and
                  -DKESTROW_UPDATE_FEED_URL=<feed URL>

The same with openssl alone:
  openssl genpkey -algorithm ed25519 -out KEY
  openssl pkey -in KEY -pubout -outform DER | tail -c 32 | base64
  openssl pkeyutl -sign -rawin -inkey KEY -in ARCHIVE | base64 -w0

Exit status: 0 done, 1 failed (unusable bundle or key, a file that cannot be written), 2 usage.
EOF
}

fail() { echo "make-release.sh: $*" >&2; exit 1; }
usage_error() { echo "make-release.sh: $*" >&2; echo "Try 'make-release.sh --help'." >&2; exit 2; }
warn() { echo "make-release.sh: warning: $*" >&2; }

command -v openssl >/dev/null || fail "openssl is needed (Debian package openssl)"

# The base64 public key of an Ed25519 private key file, or a failure that says why.
public_key() {
  local key=$1
  [ -f "$key" ] || fail "no key file at $key"
  openssl pkey -in "$key" -noout -text 2>/dev/null | head -n 1 | grep -q '^ED25519 Private-Key' \
    || fail "$key is not an Ed25519 private key in PEM form (make one with --make-key)"
  openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0
}

# The string value of key in an XML property list, or nothing.
plist_string() {
  local plist=$1 key=$2
  tr -d '\n\r' <"$plist" | sed -n "s|.*<key>$key</key>[[:space:]]*<string>\([^<]*\)</string>.*|\1|p"
}

xml_escape() {
  local text=$1
  text=${text//&/&amp;}
  text=${text//</&lt;}
  text=${text//>/&gt;}
  text=${text//\"/&quot;}
  printf '%s' "$text"
}

output=.
appcast=
title=
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --make-key)
      [ $# -eq 2 ] || usage_error "--make-key takes one file"
      [ -e "$2" ] && fail "$2 exists; a key is never overwritten"
      (umask 077 && openssl genpkey -algorithm ed25519 -out "$2" 2>/dev/null) || fail "cannot write a key to $2"
      public_key "$2"; echo
      exit 0 ;;
    --public-key)
      [ $# -eq 2 ] || usage_error "--public-key takes one file"
      public_key "$2"; echo
      exit 0 ;;
    --output) [ $# -ge 2 ] || usage_error "--output needs a folder"; output=$2; shift 2 ;;
    --appcast) [ $# -ge 2 ] || usage_error "--appcast needs a file"; appcast=$2; shift 2 ;;
    --title) [ $# -ge 2 ] || usage_error "--title needs a text"; title=$2; shift 2 ;;
    --) shift; positional+=("$@"); break ;;
    -*) usage_error "unknown option $1" ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -eq 3 ] || usage_error "expected BUILD KEY URL"
build_arg=${positional[0]} key=${positional[1]} url=${positional[2]}
case $url in
  https://?*|file:///*) ;;
  *) usage_error "the URL must start with https:// or file:/// (the updater fetches nothing else): $url" ;;
esac

# The bundle: the folder given, or the Kestrow.app inside a build folder.
bundle=${build_arg%/}
[ -f "$bundle/Contents/Info.plist" ] || bundle="$bundle/Kestrow.app"
[ -f "$bundle/Contents/Info.plist" ] || fail "$build_arg is neither an app bundle nor a build folder that holds Kestrow.app"
bundle=$(cd "$bundle" && pwd)
bundle_name=$(basename "$bundle")
[[ $bundle_name == *.app ]] || fail "the bundle's folder must be named <name>.app, not $bundle_name"
name=${bundle_name%.app}
info="$bundle/Contents/Info.plist"
head -c 8 "$info" | grep -q '^bplist' && fail "$info is a binary property list; convert it to XML (plistutil -f xml)"

build=$(plist_string "$info" CFBundleVersion)
[[ $build =~ ^[0-9]+$ ]] && [ "$((10#$build))" -gt 0 ] \
  || fail "CFBundleVersion in $info must be a positive whole number, not '$build'"
build=$((10#$build))
executable=$(plist_string "$info" CFBundleExecutable)
[[ -n $executable && $executable != */* ]] && [ -f "$bundle/Contents/MacOS/$executable" ] \
  && [ -x "$bundle/Contents/MacOS/$executable" ] \
  || fail "CFBundleExecutable in $info names no program in Contents/MacOS"

# The mark of a distribution's package would make every install updated from this release leave its
# updates to a package manager.
[ ! -e "$bundle/Contents/Resources/PackageManaged" ] && [ ! -L "$bundle/Contents/Resources/PackageManaged" ] \
  || fail "the bundle holds Contents/Resources/PackageManaged, the mark of a distribution's package; releases for the updater must not"

# What the updater's extractor refuses, refused here already: special files and symbolic links
# that leave the bundle.
special=$(find "$bundle" ! -type f ! -type d ! -type l -print -quit)
[ -z "$special" ] || fail "the bundle holds a special file: $special"
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  resolved=$(realpath -m "$(dirname "$link")/$target")
  [[ $target != /* && ( $resolved == "$bundle" || $resolved == "$bundle"/* ) ]] \
    || fail "the symbolic link $link leads out of the bundle"
done < <(find "$bundle" -type l -print0)

public=$(public_key "$key")
bundle_key=$(plist_string "$info" KestrowUpdatePublicKey)
if [ -z "$bundle_key" ] || [ -z "$(plist_string "$info" KestrowUpdateFeedURL)" ]; then
  warn "build $build has no updater keys in its Info.plist: once installed, it will not update itself"
elif [ "$bundle_key" != "$public" ]; then
  warn "build $build trusts another key than $key: its own later releases must be signed with that one"
fi

mkdir -p "$output" || fail "cannot make $output"
archive_name="$name-$build.tar.gz"
archive="$output/$archive_name"
[[ $url == */ ]] && url="$url$archive_name"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Owner, group and order fixed, hard links stored as files: the extractor refuses hard links.
tar --create --file - --directory "$(dirname "$bundle")" --format=gnu --sort=name \
    --owner=0 --group=0 --numeric-owner --hard-dereference "$bundle_name" | gzip -n -9 >"$work/archive" \
  || fail "cannot archive $bundle"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/archive" -out "$work/signature.bin" 2>/dev/null \
  || fail "cannot sign the archive with $key"
openssl pkey -in "$key" -pubout -out "$work/public.pem"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/public.pem" -in "$work/archive" \
    -sigfile "$work/signature.bin" >/dev/null 2>&1 || fail "the archive's signature does not verify"
signature=$(base64 -w0 "$work/signature.bin")
length=$(stat -c %s "$work/archive")

: "${title:=$name $build}"
item="<item>
  <title>$(xml_escape "$title")</title>
  <kestrow:build>$build</kestrow:build>
  <enclosure url=\"$(xml_escape "$url")\" length=\"$length\" type=\"application/gzip\" kestrow:edSignature=\"$signature\"/>
</item>"

if [ -n "$appcast" ]; then
  if [ -e "$appcast" ]; then
    grep -q '</channel>' "$appcast" || fail "$appcast is not an appcast (it has no </channel>)"
    tr -d '\n\r' <"$appcast" | grep -q "<kestrow:build>$build</kestrow:build>" \
      && fail "$appcast already lists build $build"
    # The new item goes last, before the one </channel>.
    ITEM=$item awk '!done && (at = index($0, "</channel>")) {
        print substr($0, 1, at - 1) ENVIRON["ITEM"]; $0 = substr($0, at); done = 1 } { print }' \
      "$appcast" >"$work/appcast" || fail "cannot read $appcast"
  else
    printf '%s\n' '<?xml version="1.0" encoding="utf-8"?>' \
      '<rss version="2.0" xmlns:kestrow="urn:kestrow:appcast:1">' "<channel>" \
      "<title>$(xml_escape "$name")</title>" "$item" "</channel>" "</rss>" >"$work/appcast"
  fi
fi

cp "$work/archive" "$archive" || fail "cannot write $archive"
printf '%s\n' "$signature" >"$archive.sig" || fail "cannot write $archive.sig"
printf '%s\n' "$item" >"$output/$name-$build.item.xml" || fail "cannot write $output/$name-$build.item.xml"
echo "$archive ($length bytes)"
echo "$archive.sig"
echo "$output/$name-$build.item.xml"
if [ -n "$appcast" ]; then
  # Written beside the feed and renamed over it: a reader sees the old feed or the new one.
  cp "$work/appcast" "$appcast.new" && mv -f "$appcast.new" "$appcast" || fail "cannot write $appcast"
  echo "$appcast"
fi
