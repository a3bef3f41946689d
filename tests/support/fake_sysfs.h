#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_directory.h"

// A sysfs tree in a temporary folder: files written and removed as a test
// makes the host's sensors and supplies change.
class FakeSysfs {
public:
    const std::filesystem::path& root() const { return _folder.path(); }

    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
    }
    void remove(const std::string& relative) const { std::filesystem::remove_all(root() / relative); }

    // A hwmon device with a name and temperatures in °C (temp1_input, ...).
    void hwmon(const std::string& device, const std::string& name, std::initializer_list<double> celsius) const {
        write("class/hwmon/" + device + "/name", name + "\n");
        int index = 1;
        for (const double value : celsius)
            set_temperature("class/hwmon/" + device + "/temp" + std::to_string(index++) + "_input", value);
    }
    void set_temperature(const std::string& relative, double celsius) const {
        write(relative, std::to_string(long(celsius * 1000)) + "\n");
    }
    void supply(const std::string& name, const std::string& type, const std::string& attribute,
                const std::string& value) const {
        write("class/power_supply/" + name + "/type", type + "\n");
        write("class/power_supply/" + name + "/" + attribute, value + "\n");
    }

private:
    TempDirectory _folder;
};
