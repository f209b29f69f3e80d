# The install records: one file per place installed to (DESTDIR and prefix)
# in a build directory's installed/, naming that place and every file the
# installs from that build directory put there (without the DESTDIR), so that
# uninstall.cmake removes exactly those. Included by the install step and by
# uninstall.cmake.

# lanyx_install_place(destdir prefix outDestdir outPrefix): the place in the
# form the records use: an absolute DESTDIR (a relative one is taken from the
# current directory, as the install itself takes it) or empty, and the prefix,
# both without trailing slashes.
function(lanyx_install_place destdir prefix outDestdir outPrefix)
    if(NOT destdir STREQUAL "")
        get_filename_component(destdir "${destdir}" ABSOLUTE BASE_DIR "$ENV{PWD}")
        string(REGEX REPLACE "/+$" "" destdir "${destdir}")
    endif()
    if(NOT prefix STREQUAL "/")
        string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    endif()
    set(${outDestdir} "${destdir}" PARENT_SCOPE)
    set(${outPrefix} "${prefix}" PARENT_SCOPE)
endfunction()

# lanyx_install_record(dir destdir prefix out): the record file of a place.
function(lanyx_install_record dir destdir prefix out)
    string(SHA1 hash "DESTDIR=${destdir}\nPREFIX=${prefix}")
    string(SUBSTRING "${hash}" 0 16 hash)
    set(${out} "${dir}/${hash}.txt" PARENT_SCOPE)
endfunction()

# lanyx_read_install_record(file outDestdir outPrefix outFiles outDirs): the
# files, and the directories that the installs made (both without DESTDIR).
function(lanyx_read_install_record file outDestdir outPrefix outFiles outDirs)
    file(STRINGS "${file}" lines)
    set(destdir "")
    set(prefix "")
    set(files "")
    set(dirs "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^DESTDIR=(.*)$")
            set(destdir "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^PREFIX=(.*)$")
            set(prefix "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^DIR=(/.*)$")
            list(APPEND dirs "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^/")
            list(APPEND files "${line}")
        endif()
    endforeach()
    set(${outDestdir} "${destdir}" PARENT_SCOPE)
    set(${outPrefix} "${prefix}" PARENT_SCOPE)
    set(${outFiles} "${files}" PARENT_SCOPE)
    set(${outDirs} "${dirs}" PARENT_SCOPE)
endfunction()

# lanyx_missing_dirs(destinations out): run as the first step of an install,
# with the directories it installs to (relative to the prefix); sets out (in
# the caller's scope, which is the whole install script's) to those of them
# and of their parents that do not exist yet, without DESTDIR: the install
# makes them, and uninstall takes them away again when they are left empty.
function(lanyx_missing_dirs destinations out)
    lanyx_install_place("$ENV{DESTDIR}" "${CMAKE_INSTALL_PREFIX}" destdir prefix)
    set(missing "")
    foreach(dest IN LISTS destinations)
        set(dir "${prefix}/${dest}")
        while(NOT dir STREQUAL "/" AND NOT dir STREQUAL "" AND NOT IS_DIRECTORY "${destdir}${dir}")
            list(APPEND missing "${dir}")
            get_filename_component(dir "${dir}" DIRECTORY)
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES missing)
    set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# lanyx_record_install(dir madeDirs): run as the last step of an install;
# adds the files just installed (CMAKE_INSTALL_MANIFEST_FILES) and the
# directories made for them to the record of the place installed to.
function(lanyx_record_install dir madeDirs)
    lanyx_install_place("$ENV{DESTDIR}" "${CMAKE_INSTALL_PREFIX}" destdir prefix)
    lanyx_install_record("${dir}" "${destdir}" "${prefix}" record)
    set(files ${CMAKE_INSTALL_MANIFEST_FILES})
    set(dirs ${madeDirs})
    if(EXISTS "${record}")
        lanyx_read_install_record("${record}" d p filesBefore dirsBefore)
        list(PREPEND files ${filesBefore})
        list(PREPEND dirs ${dirsBefore})
    endif()
    list(REMOVE_DUPLICATES files)
    list(REMOVE_DUPLICATES dirs)
    set(text "DESTDIR=${destdir}\nPREFIX=${prefix}\n")
    foreach(d IN LISTS dirs)
        string(APPEND text "DIR=${d}\n")
    endforeach()
    foreach(f IN LISTS files)
        string(APPEND text "${f}\n")
    endforeach()
    file(WRITE "${record}" "${text}")
    message(STATUS "Recorded in ${record}: DESTDIR=${destdir} PREFIX=${prefix}")
endfunction()
