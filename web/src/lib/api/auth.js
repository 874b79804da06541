// Session, sign-in, password recovery and registering a hosted clinic.
import { get, postJSON, uploadForm } from './core.js';

export default {
  me: () => get('/auth/me'),
  signInOptions: () => get('/auth/staff'),
  signIn: (staffId, pin) => postJSON('/auth/signin', { staffId, pin }),
  signInWithEmail: (email, password) => postJSON('/auth/signin', { email, password }),
  signOut: () => postJSON('/auth/signout'),
  changePin: (currentPin, newPin) => postJSON('/auth/change-pin', { currentPin, newPin }),
  forgotPassword: (email) => postJSON('/auth/forgot-password', { email }),
  resetPassword: (token, password) => postJSON('/auth/reset-password', { token, password }),
  registerClinic: ({ clinicName, ownerName, email, password, logo }) => {
    const form = new FormData();
    form.set('clinicName', clinicName);
    form.set('ownerName', ownerName);
    form.set('email', email);
    form.set('password', password);
    if (logo) form.set('logo', logo);
    return uploadForm('/api/register', form, 'The clinic could not be created.');
  }
};
