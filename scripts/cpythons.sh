#!/usr/bin/env bash
# Prints the CPython interpreters >= 3.11 on this machine that can make a
# virtual environment, one per minor version, oldest first, as
# "<version> <executable>" lines.
#
# Looks at python3 and every python3.N on PATH, then at pyenv's versions when
# pyenv is installed (or its folder exists where pyenv puts it by default) (its shims only run the versions that are switched on, so
# the versions folder is searched too). Within a minor version the first
# working candidate wins; pyenv versions are tried newest patch first.
# Free-threaded builds are left out: they cannot load an abi3 extension.
set -euo pipefail

candidates=(python3)
while IFS= read -r name; do
  [[ $name =~ ^python3\.[0-9]+$ ]] && candidates+=("$name")
done < <(compgen -c python3. | sort -u)
root=""
if command -v pyenv > /dev/null; then
  root=$(pyenv root)
elif [ -d "${PYENV_ROOT:-$HOME/.pyenv}/versions" ]; then  # pyenv's own default place
  root=${PYENV_ROOT:-$HOME/.pyenv}
fi
if [ -n "$root" ]; then
  while IFS= read -r exe; do
    candidates+=("$exe")
  done < <(ls -d "$root"/versions/3.*/bin/python3.* 2> /dev/null | grep -E '/bin/python3\.[0-9]+$' | sort -V -r)
fi

declare -A seen=()
lines=()
for candidate in "${candidates[@]}"; do
  # Prints "minor version executable" for a usable CPython >= 3.11, nothing otherwise.
  info=$("$candidate" - 2> /dev/null <<'EOF' || true
import platform, sys, sysconfig
ok = (platform.python_implementation() == "CPython" and sys.version_info >= (3, 11)
      and not sysconfig.get_config_var("Py_GIL_DISABLED"))
if ok:
    import ensurepip, venv  # a Debian python without python3-venv lacks ensurepip
    print(sys.version_info.minor, platform.python_version(), sys.executable)
EOF
)
  [ -n "$info" ] || continue
  read -r minor version exe <<< "$info"
  [ -z "${seen[$minor]:-}" ] || continue
  seen[$minor]=1
  lines+=("$minor $version $exe")
done

[ ${#lines[@]} -gt 0 ] || { echo "no CPython >= 3.11 found" >&2; exit 1; }
printf '%s\n' "${lines[@]}" | sort -n | cut -d' ' -f2-
