"""Headless Chromium for the page tests, driven by Selenium through
chromedriver (Debian's chromium and chromium-driver)."""
import os
import shutil
import tempfile


def chromium_path():
    for name in (os.environ.get("CELPKIT_CHROMIUM"), "chromium", "chromium-browser", "google-chrome"):
        if name:
            found = shutil.which(name)
            if found:
                return found
    return None


def chromedriver_path():
    return shutil.which(os.environ.get("CELPKIT_CHROMEDRIVER", "chromedriver"))


class Browser:
    def __init__(self, width=1440, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="celpkit-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium_path()
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                    f"--window-size={width},{height}", f"--user-data-dir={self.profile}"):
            options.add_argument(arg)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")   # Chromium does not start as root without it
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(chromedriver_path()), options=options)
        self.driver.set_page_load_timeout(120)
        self.driver.set_script_timeout(60)

    def open(self, path):
        self.driver.get("file://" + os.path.abspath(path))

    def console(self):
        return self.driver.get_log("browser")

    def full_screenshot(self, path, width=1440):
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(width, min(int(height) + 140, 16000))
        self.driver.save_screenshot(path)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
