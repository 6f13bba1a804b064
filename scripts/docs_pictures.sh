#!/usr/bin/env bash
# Makes the pictures of the docs (docs/pictures/*.png) from the examples' own runs:
#   mesh.png   examples/mesh.pro    the example's grid before and after MESH_THIN, plain, /NEW_VERTS,
#                                   /SMOOTH and both; the same calls on a larger grid below, also
#                                   with /PRESERVE_EDGES
#   scan.png   examples/scan.pro    the image TWAIN_ACQUIRE delivers from SANE's test device
#   video.png  examples/video.pro   the frame VFW_GRAB delivers from a test camera
#   sound.png  examples/sound.pro   the tone SND_PLAY plays and the stretches SND_ACQ_DATA captures
# Run it again whenever one of those examples (or what its routines return) changes, and commit
# the PNG files with the change:   bash scripts/docs_pictures.sh
#
# Each example runs unchanged through the embedded host's program, read from standard input with
# a few statements appended that print the values the picture needs; scripts/docs_pictures.py
# reads that output and draws with matplotlib. An example whose own output differs from its
# examples/*.out stops the script, so a picture never shows a run the example does not make.
# The scanner example uses the private SANE configuration in examples/sane, the sound example a
# private, silent sound server (scripts/sound_server.sh), and the video example a test camera:
# scripts/docs_pictures_camera.c adds one to the tests' in-memory device library, which the video
# family uses in place of /dev/video* when KALDERS_VFW_DEVICES names it.
#
# Installs what is missing (the project's packages through scripts/setup.sh, the plotting packages
# here) and builds what it needs, as scripts/run.sh does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Only the pictures need the plotting packages, so they are named here and not in setup.sh's list.
bash scripts/setup.sh python3-matplotlib python3-numpy

# Same folder and settings as scripts/run.sh and the test command.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALDERS_TESTS=ON -DKALDERS_BENCH=OFF \
  -DKALDERS_SANITIZE=OFF -DKALDERS_TSAN=OFF -DKALDERS_FUZZ=OFF >/dev/null
cmake --build build/release --target kalders kalders_fake_video -j "$(nproc)"
kalders=$root/build/release/host/kalders
fake_video=$root/build/release/tests/vfw

work=$(mktemp -d)
server_dir=$work/sound_server
cleanup() {
  bash scripts/sound_server.sh stop "$server_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Runs examples/NAME.pro followed by the statements on standard input, output into $work/NAME.txt;
# with CHECK, the example's own part of the output must be its examples/NAME.out.
run_example() {
  local name=$1 check=$2
  cat "examples/$name.pro" - >"$work/$name.pro"
  "$kalders" - <"$work/$name.pro" >"$work/$name.txt"
  if [ "$check" = check ]; then
    local lines
    lines=$(wc -l <"examples/$name.out")
    if ! head -n "$lines" "$work/$name.txt" | cmp -s - "examples/$name.out"; then
      echo "pictures: examples/$name.pro printed other than examples/$name.out:" >&2
      head -n "$lines" "$work/$name.txt" | diff "examples/$name.out" - >&2 || true
      exit 1
    fi
  fi
}

# Each value is printed after a line "@@ NAME DIMENSIONS..." for docs_pictures.py to read.

# The mesh example, then the same kinds of calls with /NEW_VERTS and /SMOOTH, on its grid and on
# a larger one: a flat 25 x 25 grid with a round hill, where thinning shows what it keeps, once as
# the example calls it and once with /PRESERVE_EDGES.
run_example mesh check <<'PRO'
print, '@@ grid_v', size(vertices, /dimensions)
print, vertices
print, '@@ grid_p', n_elements(quads)
print, quads
t = mesh_thin(vertices, quads, 4, v, p)
print, '@@ grid_plain_v', size(v, /dimensions)
print, v
print, '@@ grid_plain_p', n_elements(p)
print, p
t = mesh_thin(vertices, quads, 4, v, p, /new_verts)
print, '@@ grid_new_verts_v', size(v, /dimensions)
print, v
print, '@@ grid_new_verts_p', n_elements(p)
print, p
t = mesh_thin(vertices, quads, 4, v, p, /smooth)
print, '@@ grid_smooth_v', size(v, /dimensions)
print, v
print, '@@ grid_smooth_p', n_elements(p)
print, p
t = mesh_thin(vertices, quads, 4, v, p, /new_verts, /smooth)
print, '@@ grid_both_v', size(v, /dimensions)
print, v
print, '@@ grid_both_p', n_elements(p)
print, p

n = 25
k = findgen(n * n)
x = k mod n
y = floor(k / n)
r = sqrt((x - 9.0)^2 + (y - 13.0)^2) / 7.0
hill = fltarr(3, n * n)
hill[0, *] = x
hill[1, *] = y
hill[2, *] = 2.5 * (cos(3.14159265 * (r < 1.0)) + 1) / 2
c = lindgen((n - 1) * (n - 1))
i0 = (c / (n - 1)) * n + c mod (n - 1)
cells = lonarr(5, (n - 1) * (n - 1))
cells[0, *] = 4
cells[1, *] = i0
cells[2, *] = i0 + 1
cells[3, *] = i0 + n + 1
cells[4, *] = i0 + n
print, '@@ hill_v', size(hill, /dimensions)
print, hill
print, '@@ hill_p', n_elements(cells)
print, cells
t = mesh_thin(hill, cells, 150, v, p)
print, '@@ hill_plain_v', size(v, /dimensions)
print, v
print, '@@ hill_plain_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /new_verts)
print, '@@ hill_new_verts_v', size(v, /dimensions)
print, v
print, '@@ hill_new_verts_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /smooth)
print, '@@ hill_smooth_v', size(v, /dimensions)
print, v
print, '@@ hill_smooth_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /new_verts, /smooth)
print, '@@ hill_both_v', size(v, /dimensions)
print, v
print, '@@ hill_both_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /preserve_edges)
print, '@@ edges_plain_v', size(v, /dimensions)
print, v
print, '@@ edges_plain_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /preserve_edges, /new_verts)
print, '@@ edges_new_verts_v', size(v, /dimensions)
print, v
print, '@@ edges_new_verts_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /preserve_edges, /smooth)
print, '@@ edges_smooth_v', size(v, /dimensions)
print, v
print, '@@ edges_smooth_p', n_elements(p)
print, p
t = mesh_thin(hill, cells, 150, v, p, /preserve_edges, /new_verts, /smooth)
print, '@@ edges_both_v', size(v, /dimensions)
print, v
print, '@@ edges_both_p', n_elements(p)
print, p
print, '@@ end'
PRO

# The scanner example on SANE's test device: the image of its TWAIN_ACQUIRE.
SANE_CONFIG_DIR="$root/examples/sane" run_example scan check <<'PRO'
print, '@@ image', size(image, /dimensions)
print, image
print, '@@ end'
PRO

# The video example with the test camera as device 0: the frame of its VFW_GRAB. The example's
# output is that of a machine without a camera, so it is not compared here.
cc -O2 -shared -fPIC -o "$work/camera.so" scripts/docs_pictures_camera.c \
  -L"$fake_video" -lkalders_fake_video -Wl,-rpath,"$fake_video"
KALDERS_VFW_DEVICES="$work/camera.so" run_example video no-check <<'PRO'
print, '@@ image', size(image, /dimensions)
print, image
print, '@@ end'
PRO
grep -q '^grab a frame: *0$' "$work/video.txt" || {
  echo "pictures: the video example did not grab the test camera's frame:" >&2
  cat "$work/video.txt" >&2
  exit 1
}

# The sound example on a private, silent server: the tone played and the four stretches captured.
address=$(bash scripts/sound_server.sh start "$server_dir")
PULSE_SERVER="$address" PULSE_COOKIE="$server_dir/cookie" run_example sound check <<'PRO'
print, '@@ tone', n_elements(tone)
print, tone
print, '@@ rate 1'
print, rate
print, '@@ capture_a', size(a, /dimensions)
print, a
print, '@@ capture_b', size(b, /dimensions)
print, b
print, '@@ capture_c', size(c, /dimensions)
print, c
print, '@@ capture_d', size(d, /dimensions)
print, d
print, '@@ end'
PRO
bash scripts/sound_server.sh stop "$server_dir"

mkdir -p docs/pictures
# Debian's interpreter, for which the packages above are installed (not one of the user's own).
/usr/bin/python3 scripts/docs_pictures.py "$work" docs/pictures
for f in docs/pictures/*.png; do echo "pictures: $f  $(stat -c %s "$f") bytes"; done
