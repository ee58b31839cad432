# The web manager's built-in files: each name in the static set, then the file it is copied
# from, relative to the source tree. The libraries are copied byte for byte from the npm
# packages that package-lock.json pins; the browser pages load their UMD builds.
set(QMX_WEB_STATIC_FILES
  root/css/bootstrap.css               node_modules/bootstrap/dist/css/bootstrap.css
  root/css/bootstrap.css.map           node_modules/bootstrap/dist/css/bootstrap.css.map
  root/css/bootstrap.min.css           node_modules/bootstrap/dist/css/bootstrap.min.css
  root/css/bootstrap.min.css.map       node_modules/bootstrap/dist/css/bootstrap.min.css.map
  root/css/bootstrap-grid.css          node_modules/bootstrap/dist/css/bootstrap-grid.css
  root/css/bootstrap-grid.css.map      node_modules/bootstrap/dist/css/bootstrap-grid.css.map
  root/css/bootstrap-grid.min.css      node_modules/bootstrap/dist/css/bootstrap-grid.min.css
  root/css/bootstrap-grid.min.css.map  node_modules/bootstrap/dist/css/bootstrap-grid.min.css.map
  root/css/bootstrap-reboot.css        node_modules/bootstrap/dist/css/bootstrap-reboot.css
  root/css/bootstrap-reboot.css.map    node_modules/bootstrap/dist/css/bootstrap-reboot.css.map
  root/css/bootstrap-reboot.min.css    node_modules/bootstrap/dist/css/bootstrap-reboot.min.css
  root/css/bootstrap-reboot.min.css.map node_modules/bootstrap/dist/css/bootstrap-reboot.min.css.map
  root/css/style.css                   web/static/css/style.css
  root/js/bootstrap.js                 node_modules/bootstrap/dist/js/bootstrap.js
  root/js/bootstrap.js.map             node_modules/bootstrap/dist/js/bootstrap.js.map
  root/js/bootstrap.min.js             node_modules/bootstrap/dist/js/bootstrap.min.js
  root/js/bootstrap.min.js.map         node_modules/bootstrap/dist/js/bootstrap.min.js.map
  root/js/bootstrap.bundle.js          node_modules/bootstrap/dist/js/bootstrap.bundle.js
  root/js/bootstrap.bundle.js.map      node_modules/bootstrap/dist/js/bootstrap.bundle.js.map
  root/js/bootstrap.bundle.min.js      node_modules/bootstrap/dist/js/bootstrap.bundle.min.js
  root/js/bootstrap.bundle.min.js.map  node_modules/bootstrap/dist/js/bootstrap.bundle.min.js.map
  root/js/jquery.min.js                node_modules/jquery/dist/jquery.min.js
  root/js/popper.min.js                node_modules/popper.js/dist/umd/popper.min.js
  root/js/bs-custom-file-input.min.js  node_modules/bs-custom-file-input/dist/bs-custom-file-input.min.js
  root/img/logo.svg                    web/static/img/logo.svg
  root/img/logo_old.svg                web/static/img/logo_old.svg
  root/img/favicon.png                 web/static/img/favicon.png
  root/img/logo.png                    web/static/img/favicon.png
  root/img/error.png                   web/static/img/error.png
  root/img/success.png                 web/static/img/success.png
)
