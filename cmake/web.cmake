# The page (web/): `npm ci` whenever the lock file changes, then `npm run build` into web/dist/,
# which the program embeds. The page's tests run as the CTest tests `web` and `web_dist`.

set(VD_SITE_URL "https://veldramart.com/" CACHE STRING
  "Home page of the marketplace's website, shown on the sign-in screen (https, a veldramart host)")
if(NOT VD_SITE_URL MATCHES "^https://[A-Za-z0-9.-]*veldramart[A-Za-z0-9.-]*(:[0-9]+)?/?$")
  message(FATAL_ERROR "VD_SITE_URL must be an https home page on a host containing \"veldramart\", not \"${VD_SITE_URL}\".")
endif()

find_program(VD_NODE node)
find_program(VD_NPM npm)
if(NOT VD_NODE OR NOT VD_NPM)
  message(FATAL_ERROR "Building the page needs Node.js 20.19 or newer with npm; scripts/install-deps says how to get it.")
endif()

set(VD_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(VD_WEB_DIST ${VD_WEB_DIR}/dist)
set(VD_WEB_STAMPS ${PROJECT_BINARY_DIR}/web)
set(VD_WEB_PAGE_STAMP ${VD_WEB_STAMPS}/page.stamp)

add_custom_command(
  OUTPUT ${VD_WEB_STAMPS}/npm-ci.stamp
  COMMAND ${VD_NPM} ci --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VD_WEB_STAMPS}
  COMMAND ${CMAKE_COMMAND} -E touch ${VD_WEB_STAMPS}/npm-ci.stamp
  DEPENDS ${VD_WEB_DIR}/package-lock.json ${VD_WEB_DIR}/package.json
  WORKING_DIRECTORY ${VD_WEB_DIR}
  COMMENT "Installing the page's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE VD_WEB_SOURCES CONFIGURE_DEPENDS ${VD_WEB_DIR}/src/*)
add_custom_command(
  OUTPUT ${VD_WEB_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env VD_SITE_URL=${VD_SITE_URL} ${VD_NPM} run build
  COMMAND ${CMAKE_COMMAND} -E touch ${VD_WEB_PAGE_STAMP}
  DEPENDS ${VD_WEB_STAMPS}/npm-ci.stamp ${VD_WEB_SOURCES}
          ${VD_WEB_DIR}/index.html ${VD_WEB_DIR}/vite.config.ts ${VD_WEB_DIR}/tsconfig.json
  WORKING_DIRECTORY ${VD_WEB_DIR}
  COMMENT "Building the page (npm run build)"
  VERBATIM)
add_custom_target(vd_web_page ALL DEPENDS ${VD_WEB_PAGE_STAMP})

if(BUILD_TESTING)
  add_test(NAME web COMMAND ${VD_NPM} test WORKING_DIRECTORY ${VD_WEB_DIR})
  add_test(NAME web_dist COMMAND ${VD_NODE} ${VD_WEB_DIR}/scripts/check-dist.mjs ${VD_WEB_DIST} ${VD_SITE_URL})
  set_tests_properties(web web_dist PROPERTIES LABELS web TIMEOUT 300)
endif()
