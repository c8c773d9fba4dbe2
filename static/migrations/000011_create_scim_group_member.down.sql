DROP TABLE IF EXISTS scim_group_member;
