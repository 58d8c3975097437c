/*
 * Four plain structs receive a deployment order, and each has a json::Record specialisation
 * listing its JSON key, the member it fills and whether the key is required or optional.
 * DeploymentManifest names the registry, program and accessibility objects as required fields
 * whose types have their own Records, so one read of the top record fills all four. Keys are
 * camelCase and members snake_case, paired explicitly in each field list. Every key is required
 * except deviceScreenAppUrl and appIcon, and those two are the only std::optional members.
 */
#pragma once
// A deployment order from the cloud: the data of a "deploy:advise" message. Only ever read.

#include "platform/json_record.hpp"

#include <optional>
#include <string>

namespace tolvik::parts::manifest {

struct DeploymentManifestRegistry {
    std::string host;  // the registry prefix, before a trailing "/" is made sure of
    std::string username;
    std::string password;  // for the image pull only; never logged
};

struct DeploymentManifestProgram {
    std::string id;  // names the container, the bundle directory and the log channel
    std::string name;
    std::string bundle_url;
    std::string image_name;  // below the registry prefix
};

struct DeploymentManifestAccessibility {
    // The false default matters only for a value built in code, since the record lists this key
    // with required.
    bool is_visible_on_device_app_screen = false;
    std::optional<std::string> device_screen_app_url;
    std::optional<std::string> app_icon;
};

struct DeploymentManifest {
    std::string device_name;
    std::string build_id;
    DeploymentManifestRegistry registry;
    DeploymentManifestProgram program;
    DeploymentManifestAccessibility accessibility;
};

}  // namespace tolvik::parts::manifest

template <>
struct tolvik::json::Record<tolvik::parts::manifest::DeploymentManifestRegistry> {
    using T = tolvik::parts::manifest::DeploymentManifestRegistry;
    static constexpr std::string_view name = "DeploymentManifestRegistry";
    // Each entry pairs a JSON key with the member pointer it is stored through.
    static constexpr auto fields = std::make_tuple(tolvik::json::required("host", &T::host),
                                                   tolvik::json::required("username", &T::username),
                                                   tolvik::json::required("password", &T::password));
};

template <>
struct tolvik::json::Record<tolvik::parts::manifest::DeploymentManifestProgram> {
    using T = tolvik::parts::manifest::DeploymentManifestProgram;
    static constexpr std::string_view name = "DeploymentManifestProgram";
    // The key "bundleUrl" fills bundle_url and "imageName" fills image_name; the other two keys
    // match their members.
    static constexpr auto fields = std::make_tuple(
        tolvik::json::required("id", &T::id), tolvik::json::required("name", &T::name),
        tolvik::json::required("bundleUrl", &T::bundle_url), tolvik::json::required("imageName", &T::image_name));
};

template <>
struct tolvik::json::Record<tolvik::parts::manifest::DeploymentManifestAccessibility> {
    using T = tolvik::parts::manifest::DeploymentManifestAccessibility;
    static constexpr std::string_view name = "DeploymentManifestAccessibility";
    // Only the two optional entries may be absent, and they map to the std::optional members.
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("isVisibleOnDeviceAppScreen", &T::is_visible_on_device_app_screen),
                        tolvik::json::optional("deviceScreenAppUrl", &T::device_screen_app_url),
                        tolvik::json::optional("appIcon", &T::app_icon));
};

template <>
struct tolvik::json::Record<tolvik::parts::manifest::DeploymentManifest> {
    using T = tolvik::parts::manifest::DeploymentManifest;
    static constexpr std::string_view name = "DeploymentManifest";
    // registry, program and accessibility are nested objects, each read through its own Record
    // specialisation above.
    static constexpr auto fields = std::make_tuple(
        tolvik::json::required("deviceName", &T::device_name), tolvik::json::required("buildId", &T::build_id),
        tolvik::json::required("registry", &T::registry), tolvik::json::required("program", &T::program),
        tolvik::json::required("accessibility", &T::accessibility));
};
