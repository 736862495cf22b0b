# Runs at install time (cmake --install, and CPack's staging install): puts
# the systemd unit and the example environment file where the prefix being
# installed to calls for, and points the unit at the binary and environment
# file that this same install puts in place.
#
# The unit in the source tree carries the Debian package's paths (prefix
# /usr: /usr/sbin/lanefold, /etc/default/lanefold, /lib/systemd/system).
# Any other prefix P gets P/etc/default/lanefold and P/lib/systemd/system
# (systemd searches /usr/local/lib/systemd/system too). DESTDIR is honoured
# through file(INSTALL).
#
# Expects LANEFOLD_PACKAGING_DIR, LANEFOLD_BINARY_DIR and LANEFOLD_SBINDIR
# (relative to the prefix, or absolute) from the install rules.

set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(_etc "/etc")
  set(_unit_dir "/lib/systemd/system")
else()
  set(_etc "${_prefix}/etc")
  set(_unit_dir "${_prefix}/lib/systemd/system")
endif()
if(IS_ABSOLUTE "${LANEFOLD_SBINDIR}")
  set(_sbin "${LANEFOLD_SBINDIR}")
else()
  set(_sbin "${_prefix}/${LANEFOLD_SBINDIR}")
endif()

# Replaces, in the variable named VAR, the text before the "|" of each pair
# by the text after it. A text the unit lacks is an error: an edit of the
# unit must not leave a path or a name unreplaced without notice.
function(lanefold_replace_each var)
  set(_text "${${var}}")
  foreach(_pair IN LISTS ARGN)
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    string(FIND "${_text}" "${_from}" _at)
    if(_at LESS 0)
      string(STRIP "${_from}" _from)
      message(FATAL_ERROR "lanefold.service lacks '${_from}'")
    endif()
    string(REPLACE "${_from}" "${_to}" _text "${_text}")
  endforeach()
  set(${var} "${_text}" PARENT_SCOPE)
endfunction()

# Whole lines, so that only these two paths change.
file(READ "${LANEFOLD_PACKAGING_DIR}/lanefold.service" _unit)
lanefold_replace_each(_unit
  "ExecStart=/usr/sbin/lanefold\n|ExecStart=${_sbin}/lanefold\n"
  "EnvironmentFile=/etc/default/lanefold\n|EnvironmentFile=${_etc}/default/lanefold\n")

# The template lanefold@.service runs one instance per remote network
# (lanefold@office reads ${_etc}/default/lanefold-office). It is made from
# the plain unit, so both always carry the same hardening; only the lines
# that name the instance differ.
set(_template "${_unit}")
lanefold_replace_each(_template
  "Description=lanefold: |Description=lanefold (%i): "
  "EnvironmentFile=${_etc}/default/lanefold\n|EnvironmentFile=${_etc}/default/lanefold-%i\n"
  "SyslogIdentifier=lanefold\n|SyslogIdentifier=lanefold@%i\n"
  "RuntimeDirectory=lanefold\n|RuntimeDirectory=lanefold-%i\n"
  "LANEFOLD_CONTROL_SOCKET=/run/lanefold/control\n|LANEFOLD_CONTROL_SOCKET=/run/lanefold-%i/control\n"
  "(journalctl -u lanefold)|(journalctl -u lanefold@<instance>)"
  "(systemctl edit lanefold)|(systemctl edit lanefold@<instance>)"
  "# lanefold keeps one weighted multipath route|# lanefold@<instance>: one instance per remote network, each with its own\n# environment file (lanefold@office reads lanefold-office).\n#\n# lanefold keeps one weighted multipath route")

# A staging copy under the build tree keeps the installed file's name; its
# own directory per run, as a package build and an install may run at once.
string(RANDOM LENGTH 12 _run)
set(_stage "${LANEFOLD_BINARY_DIR}/install-stage/${_run}")
file(MAKE_DIRECTORY "${_stage}")
file(WRITE "${_stage}/lanefold.service" "${_unit}")
file(WRITE "${_stage}/lanefold@.service" "${_template}")
file(INSTALL DESTINATION "${_unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${_stage}/lanefold.service" "${_stage}/lanefold@.service")
# The environment file is the operator's once it exists: installing again
# over a live system must not put the placeholders back. (The package has
# it as a conffile, so dpkg asks instead.)
if(EXISTS "$ENV{DESTDIR}${_etc}/default/lanefold")
  message(STATUS "Keeping: $ENV{DESTDIR}${_etc}/default/lanefold")
else()
  file(INSTALL DESTINATION "${_etc}/default" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       RENAME lanefold
       FILES "${LANEFOLD_PACKAGING_DIR}/lanefold.env")
endif()
file(REMOVE_RECURSE "${_stage}")
