# Debian packages and sources for the Windows builds (Debian 12, as root):
# the mingw-w64 cross compilers, wine for 32- and 64-bit programs, and the
# sources of libdeflate, which is compiled for each target (GoogleTest's
# sources come with libgtest-dev).
TROVEX_WINDOWS_PACKAGES=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64
                         libz-mingw-w64-dev libgtest-dev dpkg-dev cmake zip python3
                         wine wine64 wine32:i386)

# The apt source entry for source packages, written from the binary package
# entries of the machine (deb822 .sources files and one-line .list files):
# same archive, suites and components, type deb-src.
write_deb_src_entries() {
    local out=/etc/apt/sources.list.d/trovex-deb-src.sources
    local -a files=()
    local f
    for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && [ "$f" != "$out" ] && files+=("$f"); done
    {
        [ ${#files[@]} -gt 0 ] && awk '
            function flush() {
                if (types ~ /(^|[ \t])deb([ \t]|$)/ && types !~ /deb-src/ && enabled != "no") {
                    print "Types: deb-src"; print uris; print suites; if (comps != "") print comps
                    if (signed != "") print signed
                    print ""
                }
                types = uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^Types:/ { types = substr($0, 7) }
            /^URIs:/ { uris = $0 }
            /^Suites:/ { suites = $0 }
            /^Components:/ { comps = $0 }
            /^Signed-By:/ { signed = $0 }
            /^Enabled:/ { enabled = tolower($2) }
            END { flush() }' "${files[@]}"
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            # "deb [options] uri suite components..." becomes the same line with deb-src.
            sed -n 's/^[ \t]*deb\([ \t]\)/deb-src\1/p' "$f" | awk '{
                opts = ""; i = 2
                if ($2 ~ /^\[/) { while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) break; i++ } ; i++ }
                line = "Types: deb-src\nURIs: " $i "\nSuites: " $(i + 1)
                comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
                if (comps != "") line = line "\nComponents:" comps
                if (opts ~ /signed-by=/) { s = opts; sub(/.*signed-by=/, "", s); sub(/[ \]].*/, "", s); line = line "\nSigned-By: " s }
                print line "\n"
            }'
        done
    } >"$out.new"
    if [ -s "$out.new" ]; then mv "$out.new" "$out"; else rm -f "$out.new"; fi
}

has_deb_src_entries() {
    grep -rqsE '^[ \t]*(deb-src[ \t]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

install_windows_packages() {
    export DEBIAN_FRONTEND=noninteractive
    local update=0
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
        update=1
    fi
    if ! has_deb_src_entries; then
        write_deb_src_entries
        update=1
    fi
    local missing=() package
    for package in "${TROVEX_WINDOWS_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ $update -eq 1 ] || [ ${#missing[@]} -gt 0 ] || return 0
    apt-get update
    [ ${#missing[@]} -eq 0 ] || apt-get install -y "${missing[@]}"
}
