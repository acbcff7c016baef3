# Installing kolmir-desktop like any Linux desktop app, and its Debian package (CPack):
#   cmake --build <build dir> --target package    ->  kolmir_<version>_<arch>.deb
#   /usr/bin/kolmir-desktop
#   /usr/lib/kolmir/orchestrator/orchestrator      (the shell's resource directory, see resource_dir.h)
#   /usr/share/applications/com.halvet.kolmir.desktop, /usr/share/metainfo/com.halvet.kolmir.metainfo.xml
#   /usr/share/icons/hicolor/<size>/apps/com.halvet.kolmir.{png,svg}
#   /usr/share/doc/kolmir/{copyright,changelog.gz}, /usr/share/man/man1/kolmir-desktop.1.gz
# The stand-ins of dev/ and the tests are never installed. The user's data stays in the user's
# data folder; the package neither creates nor removes anything there.

set(KOLMIR_APP_ID com.halvet.kolmir)
set(KOLMIR_RELEASE_DATE 2026-12-14)
set(KOLMIR_RELEASE_DATE_RFC2822 "Mon, 14 Dec 2026 12:00:00 +0000")
set(KOLMIR_MAINTAINER_EMAIL dev@kolmir.dev)
# The window's WM_CLASS (GTK: the program name with its first letter capitalised; the program name
# is set in shell/src/platform/gtk/application.cpp), which menus match to the running window.
set(KOLMIR_WM_CLASS Kolmir-desktop)

set(packaging_dir ${CMAKE_CURRENT_LIST_DIR}/linux)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

configure_file(${packaging_dir}/${KOLMIR_APP_ID}.desktop ${packaging_out}/${KOLMIR_APP_ID}.desktop @ONLY)
configure_file(${packaging_dir}/${KOLMIR_APP_ID}.metainfo.xml ${packaging_out}/${KOLMIR_APP_ID}.metainfo.xml @ONLY)
configure_file(${packaging_dir}/copyright ${packaging_out}/copyright @ONLY)
configure_file(${packaging_dir}/changelog ${packaging_out}/changelog @ONLY)
configure_file(${packaging_dir}/kolmir-desktop.1 ${packaging_out}/kolmir-desktop.1 @ONLY)

# The icon: the page's brand mark, as the scalable original and rendered at the hicolor sizes.
find_program(KOLMIR_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KOLMIR_GZIP gzip REQUIRED)
set(brand_mark ${CMAKE_SOURCE_DIR}/ui/public/kolmir-mark.svg)
set(icon_sizes 16 24 32 48 64 128 256 512)
set(packaging_outputs)
foreach(text changelog kolmir-desktop.1)
    add_custom_command(
        OUTPUT ${packaging_out}/${text}.gz
        COMMAND ${KOLMIR_GZIP} -9nc ${packaging_out}/${text} > ${packaging_out}/${text}.gz
        DEPENDS ${packaging_out}/${text}
        VERBATIM)
    list(APPEND packaging_outputs ${packaging_out}/${text}.gz)
endforeach()
foreach(size ${icon_sizes})
    set(png ${packaging_out}/icons/${size}x${size}/${KOLMIR_APP_ID}.png)
    add_custom_command(
        OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/icons/${size}x${size}
        COMMAND ${KOLMIR_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${brand_mark}
        DEPENDS ${brand_mark}
        VERBATIM)
    list(APPEND packaging_outputs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(desktop_integration ALL DEPENDS ${packaging_outputs})

install(FILES ${brand_mark} DESTINATION share/icons/hicolor/scalable/apps RENAME ${KOLMIR_APP_ID}.svg)
install(FILES ${packaging_out}/${KOLMIR_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${packaging_out}/${KOLMIR_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${packaging_out}/copyright ${packaging_out}/changelog.gz DESTINATION share/doc/kolmir)
install(FILES ${packaging_out}/kolmir-desktop.1.gz DESTINATION share/man/man1)

# --- the Debian package ------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolmir)
set(CPACK_PACKAGE_VENDOR Halvet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture meeting transcripts from your calls")
set(CPACK_PACKAGE_DESCRIPTION
    "KOLMIR records a call as two channels, the call audio and the microphone,
streams them to a live speech-to-text service and shows the transcript as it
is spoken. At the end of the call the transcript is stored on this computer
first and only then uploaded to the company backend, with retries, so that no
transcript is lost.")
set(CPACK_PACKAGE_CONTACT "KOLMIR developers <${KOLMIR_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps; what they load or read at run time
# is named here: the system's certificates for the speech service, the SVG loader for the icon.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, librsvg2-common")
# The programs go in stripped; their debugging information goes into kolmir-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/node_modules/;/\\\\.git/")
include(CPack)
