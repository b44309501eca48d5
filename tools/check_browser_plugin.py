#!/usr/bin/python3
"""Says whether a browser engine that still loads NPAPI plug-ins (QtWebKit) sees plumo-plugin.

    xvfb-run -a /usr/bin/python3 check_browser_plugin.py

It looks where QtWebKit looks: ~/.mozilla/plugins, the directories of MOZ_PLUGIN_PATH and
QTWEBKIT_PLUGIN_PATH (colon-separated). Exit status 0 when "application/x-tarsel" is known.
"""
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebPage
from PyQt5.QtWidgets import QApplication

QUERY = """(function () {
  var m = navigator.mimeTypes['application/x-tarsel'];
  return m ? m.enabledPlugin.name + ' (' + m.enabledPlugin.filename + ')' : '';
})()"""


def main():
    app = QApplication(sys.argv)
    QWebSettings.globalSettings().setAttribute(QWebSettings.PluginsEnabled, True)
    page = QWebPage()
    found = []

    def loaded(_ok):
        found.append(page.mainFrame().evaluateJavaScript(QUERY))
        app.quit()

    page.loadFinished.connect(loaded)
    # Loaded from the event loop: setHtml may finish before exec_ would otherwise start.
    QTimer.singleShot(0, lambda: page.mainFrame().setHtml("<html><body></body></html>"))
    app.exec_()
    if found and found[0]:
        print("application/x-tarsel is handled by " + found[0])
        return 0
    print("application/x-tarsel is not known to the browser")
    return 1


if __name__ == "__main__":
    sys.exit(main())
